#include "platform/posix/processes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/headless/headless_platform.h"

namespace ombrelune::platform {
namespace {

// A folder of its own for each test, removed with everything in it when the object goes out of
// scope.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "processes-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X's in this same buffer, so the pattern is
        // the real path only after the call has succeeded.
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~TempFolder() { std::filesystem::remove_all(m_path); }
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// The parent folders come first because a file stream does not create them. The bytes come as a
// view with a length, so zero bytes inside them are written too.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ProcessList, NamesEachProcessByItsProgram) {
    TempFolder proc;
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero bytes that separate the arguments; a plain literal would end at
    // the first one. The expected name is the last path part of the first argument.
    write_file(proc.path() / "1" / "cmdline", "/usr/bin/scanmem\0--pid\0"sv);
    write_file(proc.path() / "1" / "comm", "scanmem\n");
    // A Windows program under a compatibility layer keeps its own name.
    write_file(proc.path() / "220" / "cmdline", "C:\\Jogos\\cheatengine-x86_64.exe\0"sv);
    // The short name is cut off, so the full name expected below can only come from the command
    // line, split at its backslashes.
    write_file(proc.path() / "220" / "comm", "cheatengine-x8\n");
    // A kernel thread has no arguments, only its short name.
    write_file(proc.path() / "3" / "cmdline", "");
    write_file(proc.path() / "3" / "comm", "kthreadd\n");
    write_file(proc.path() / "41" / "cmdline", "bash\0"sv);
    std::filesystem::create_directories(proc.path() / "57");  // ended while being read
    // Only folders named by a number are processes, so "self" and the file "version" must not add
    // a name.
    write_file(proc.path() / "self" / "cmdline", "not-a-process\0"sv);
    write_file(proc.path() / "version", "Linux");

    auto names = posix::running_process_names(proc.path());
    ASSERT_TRUE(names) << names.error().message();
    // Sorted first, because a folder is listed in no fixed order. Process 57 has neither file and
    // is left out without failing the whole list.
    EXPECT_EQ(sorted(*names),
              (std::vector<std::string>{"bash", "cheatengine-x86_64.exe", "kthreadd", "scanmem"}));

    // A proc folder that cannot be opened is an error, not an empty list.
    auto missing = posix::running_process_names(proc.path() / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

// Only the player's own processes and the administrator's could touch the game: a memory
// editor of another account is not the player's.
TEST(ProcessList, ListsOnlyThePlayersAndTheAdministratorsProcesses) {
    TempFolder proc;
    using namespace std::string_view_literals;
    constexpr uid_t kPlayer = 1500, kOther = 1501;
    struct Process {
        const char* id;
        const char* program;
        uid_t owner;
    };
    const Process kProcesses[] = {
        {"10", "/usr/bin/game-helper", kPlayer},
        {"11", "/usr/sbin/sshd", 0},
        {"12", "/usr/bin/scanmem", kOther},
    };
    for (const Process& p : kProcesses) {
        write_file(proc.path() / p.id / "cmdline", p.program + std::string(1, '\0'));
        // Giving a folder away takes root, as the suite runs in CI.
        ASSERT_EQ(::chown((proc.path() / p.id).c_str(), p.owner, static_cast<gid_t>(-1)), 0)
            << "run as root to give a folder to another account";
    }
    auto names = posix::running_process_names(proc.path(), kPlayer);
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(sorted(*names), (std::vector<std::string>{"game-helper", "sshd"}));
}

TEST(ProcessList, SeesThisProcessInTheRealOne) {
    auto names = posix::running_process_names();
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_NE(std::find(names->begin(), names->end(), "platform_tests"), names->end());
}

// A program that writes its argument count and arguments, one a line, to `record`.
std::filesystem::path recording_program(const std::filesystem::path& folder, const char* name,
                                        const std::filesystem::path& record) {
    const auto program = folder / name;
    // The script writes beside itself and then moves the result to the record's path, so the
    // record appears only when it is complete and the waiting test cannot read half of it.
    write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.part\"\nmv \"$0.part\" \"" +
                            record.string() + "\"\n");
    ::chmod(program.c_str(), 0755);
    return program;
}

// What the program recorded, once it has: the calls return at once (the wait is a hang guard,
// not a timing check).
std::string recorded(const std::filesystem::path& record) {
    // At most 6000 waits of 10 ms, about a minute. If the file never comes, the text stays empty
    // and the caller's comparison fails.
    for (int i = 0; i < 6000 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream file(record);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(BrowserHandOff, StartsTheProgramWithTheAddressAsItsOneArgument) {
    TempFolder folder;
    const auto record = folder.path() / "arguments";
    const auto program = recording_program(folder.path(), "xdg-open", record);

    // A shell would split this at the space and expand $(f). The recorded count of 1 and the
    // unchanged text show that no shell reads it.
    const std::string address = "https://discord.gg/a b?c=\"d\"&e=$(f)";
    ASSERT_TRUE(posix::open_in_browser(address, program.string()));
    EXPECT_EQ(recorded(record), "1\n" + address + "\n");

    // A program that cannot be started is reported by the call itself, even though the call does
    // not wait for a started one to finish.
    auto missing = posix::open_in_browser(address, (folder.path() / "absent").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(StartProgram, PassesEveryArgumentAsItIs) {
    TempFolder folder;
    const auto record = folder.path() / "arguments";
    const auto program = recording_program(folder.path(), "installer", record);

    // The empty argument counts as well: it is the blank line in the record and part of the 4.
    ASSERT_TRUE(posix::start_program(program.string(), {"/S", "", "a b", "--dir=\"$HOME\""}));
    EXPECT_EQ(recorded(record), "4\n/S\n\na b\n--dir=\"$HOME\"\n");

    auto missing = posix::start_program((folder.path() / "absent").string(), {"/S"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(HeadlessProcesses, SystemListUntilATestSetsItsOwn) {
    TempFolder home;
    auto options = headless::HeadlessOptions::for_home(home.path());
    {
        // Without the option the list starts empty, so other tests do not depend on what runs on
        // the machine. The block ends this platform before the next one uses the same home.
        headless::HeadlessPlatform platform(options);
        auto names = platform.processes().running_process_names();
        ASSERT_TRUE(names);
        EXPECT_TRUE(names->empty());
    }
    options.system_processes = true;
    headless::HeadlessPlatform platform(options);
    auto names = platform.processes().running_process_names();
    ASSERT_TRUE(names);
    EXPECT_NE(std::find(names->begin(), names->end(), "platform_tests"), names->end());
    // A list set by the test replaces the system's, even with the option on.
    platform.set_running_processes({"scanmem"});
    EXPECT_EQ(platform.processes().running_process_names(), std::vector<std::string>{"scanmem"});
}

}  // namespace
}  // namespace ombrelune::platform
