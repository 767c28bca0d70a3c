#include "platform/posix/processes.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/os_error.h"

extern char** environ;

namespace ombrelune::platform::posix {

namespace {

// A command line is read only as far as its first argument needs.
constexpr std::size_t kFirstArgumentLimit = 4096;

bool all_digits(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The process's first argument, up to its terminating NUL; empty when it has none or is gone.
std::string first_argument(const std::filesystem::path& process_dir) {
    std::ifstream file(process_dir / "cmdline", std::ios::binary);
    std::string argument;
    char c;
    while (argument.size() < kFirstArgumentLimit && file.get(c) && c != '\0')
        argument.push_back(c);
    return argument;
}

std::string short_name(const std::filesystem::path& process_dir) {
    std::ifstream file(process_dir / "comm", std::ios::binary);
    std::string name;
    std::getline(file, name);
    return name;
}

}  // namespace

Result<void> start_program(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(program);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ))
        return fail(os_error(error));
    // The wait only reaps the program; its exit status means nothing to the shell.
    auto reap = [pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    };
    try {
        std::thread(reap).detach();
    } catch (const std::system_error&) {
        // Without a thread the program is reaped by nobody; it was started all the same.
    }
    return {};
}

Result<void> open_in_browser(const std::string& address, const std::string& program) {
    return start_program(program, {address});
}

Result<std::vector<std::string>> running_process_names(const std::filesystem::path& proc_root,
                                                       uid_t user) {
    std::error_code error;
    std::filesystem::directory_iterator entries(proc_root, error);
    if (error)
        return fail(os_error(error.value()));
    std::vector<std::string> names;
    for (auto end = std::filesystem::directory_iterator(); entries != end;
         entries.increment(error)) {
        if (error)
            break;
        const std::filesystem::path& process_dir = entries->path();
        if (!all_digits(process_dir.filename().native()))
            continue;
        // A process's folder belongs to the user it runs as.
        struct stat owner {};
        if (::stat(process_dir.c_str(), &owner) != 0 || (owner.st_uid != user && owner.st_uid != 0))
            continue;
        std::string name = first_argument(process_dir);
        if (auto cut = name.find_last_of("/\\"); cut != std::string::npos)
            name.erase(0, cut + 1);
        if (name.empty())
            name = short_name(process_dir);
        if (!name.empty())
            names.push_back(std::move(name));
    }
    return names;
}

}  // namespace ombrelune::platform::posix
