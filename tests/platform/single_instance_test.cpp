/*
 * Runs several single-instance objects inside one process against a fresh temporary folder and
 * checks which of them becomes first, what the first hears from later ones and what files it
 * keeps. An Inbox takes the place of the main thread: an instance posts a task to it, and the task
 * stores the arguments it was woken with. Inboxes are declared before the instances that use them,
 * because the callbacks hold a pointer to the Inbox and must not outlive it. The last test runs as
 * root and plants another user's files under the names a short-lived earlier instance revealed.
 */
#include "platform/posix/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>

namespace ombrelune::platform::posix {
namespace {

std::filesystem::path make_temp_folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "single-instance-XXXXXX").string();
    // mkdtemp overwrites the six X characters in the string's own buffer, so afterwards the
    // pattern itself is the path of the new folder.
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return pattern;
}

// Collects the wakes the listener posts, standing in for the main thread.
struct Inbox {
    // Guards the wakes, since acquire blocks the test's thread until the wake is acknowledged and
    // the handler therefore runs on another one.
    std::mutex mutex;
    std::vector<std::vector<std::string>> wakes;

    std::function<void(std::function<void()>)> poster() {
        // Runs the task at once on the posting thread; with no event loop here, a queued task
        // would never run.
        return [this](std::function<void()> task) { task(); };
    }
    WakeHandler handler() {
        return [this](std::vector<std::string> arguments, std::string) {
            std::lock_guard lock(mutex);
            wakes.push_back(std::move(arguments));
        };
    }
    // Returns a copy made under the lock, so a caller can compare it while further wakes arrive.
    std::vector<std::vector<std::string>> received() {
        std::lock_guard lock(mutex);
        return wakes;
    }
};

TEST(PosixSingleInstance, LaterCopyWakesTheFirstWithItsArguments) {
    auto folder = make_temp_folder();
    Inbox inbox;
    PosixSingleInstance first(folder, inbox.poster());
    ASSERT_EQ(first.acquire("com.example.app", {"first"}, inbox.handler()), InstanceRole::First);

    // The acknowledgement comes only after the wake was handed to the main thread, so it is
    // already recorded when acquire returns.
    for (int copy = 0; copy < 2; ++copy) {
        PosixSingleInstance later(folder, inbox.poster());
        // The empty handler is enough for a copy that ends up second, as it receives no wakes.
        ASSERT_EQ(later.acquire("com.example.app", {"later", std::to_string(copy)}, {}),
                  InstanceRole::Second);
    }
    // Comparing the whole list also shows that the first copy's own arguments were not delivered
    // as a wake.
    EXPECT_EQ(inbox.received(),
              (std::vector<std::vector<std::string>>{{"later", "0"}, {"later", "1"}}));

    // Another key is another application.
    PosixSingleInstance other(folder, inbox.poster());
    EXPECT_EQ(other.acquire("com.example.other", {}, inbox.handler()), InstanceRole::First);
    std::filesystem::remove_all(folder);
}

TEST(PosixSingleInstance, TheLockPassesOnWhenTheFirstCopyEnds) {
    auto folder = make_temp_folder();
    Inbox inbox;
    {
        // The inner scope ends this copy, and with it its hold on the lock, before the next one
        // asks.
        PosixSingleInstance first(folder, inbox.poster());
        ASSERT_EQ(first.acquire("key", {}, inbox.handler()), InstanceRole::First);
    }
    PosixSingleInstance next(folder, inbox.poster());
    EXPECT_EQ(next.acquire("key", {}, inbox.handler()), InstanceRole::First);
    PosixSingleInstance later(folder, inbox.poster());
    EXPECT_EQ(later.acquire("key", {}, {}), InstanceRole::Second);
    // Exactly one wake: the later copy reached the new first one, and taking over the lock woke
    // nobody.
    EXPECT_EQ(inbox.received().size(), 1u);
    std::filesystem::remove_all(folder);
}

TEST(PosixSingleInstance, WorksInAFolderTooLongForASocketAddress) {
    // A Unix socket address holds 108 bytes of path on Linux, so this 120-character name alone
    // overflows it while staying within the usual 255-byte limit for a file name. The test does
    // not create this subfolder itself.
    auto folder = make_temp_folder() / std::string(120, 'd');
    Inbox inbox;
    PosixSingleInstance first(folder, inbox.poster());
    auto role = first.acquire("key", {}, inbox.handler());
    ASSERT_TRUE(role) << role.error().message();
    EXPECT_EQ(*role, InstanceRole::First);
    PosixSingleInstance later(folder, inbox.poster());
    EXPECT_EQ(later.acquire("key", {"x"}, {}), InstanceRole::Second);
    EXPECT_EQ(inbox.received().size(), 1u);
    // The long folder lies inside the temporary one, so the parent is what has to go.
    std::filesystem::remove_all(folder.parent_path());
}

// The lock and the socket a running first copy keeps in `folder`.
struct InstanceFiles {
    std::filesystem::path lock;
    std::filesystem::path socket;
};

InstanceFiles running_copy_files(const std::filesystem::path& folder) {
    InstanceFiles files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".lock")
            files.lock = entry.path();
        if (entry.path().extension() == ".sock")
            files.socket = entry.path();
    }
    EXPECT_FALSE(files.lock.empty());
    EXPECT_FALSE(files.socket.empty());
    return files;
}

TEST(PosixSingleInstance, FilesAreOwnerOnlyAndNamedAfterTheUser) {
    auto folder = make_temp_folder();
    Inbox inbox;
    // A umask that takes nothing away, as some sessions have: the modes must not rely on it.
    const mode_t saved_umask = ::umask(0);
    PosixSingleInstance first(folder, inbox.poster());
    auto role = first.acquire("key", {}, inbox.handler());
    ::umask(saved_umask);
    // Checked only after the umask is restored: a failed ASSERT leaves the test at once, and the
    // umask belongs to the whole process.
    ASSERT_EQ(role, InstanceRole::First);

    const InstanceFiles files = running_copy_files(folder);
    // The dashes on both sides keep one id from matching inside a longer one: "-100-" is not found
    // in "-1000-".
    const std::string user = "-" + std::to_string(::geteuid()) + "-";
    for (const auto& path : {files.lock, files.socket}) {
        SCOPED_TRACE(path.string());
        EXPECT_NE(path.filename().string().find(user), std::string::npos);
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        // 077 selects the group and other bits: mode 0600 leaves 0, while 0644 would leave 044 and
        // fail.
        EXPECT_EQ(status.st_mode & 077, 0u) << std::oct << status.st_mode;
    }
    std::filesystem::remove_all(folder);
}

// Owns one file descriptor and closes it when destroyed; -1 means it owns none.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Leaves -1 behind, so that only the new owner closes the descriptor.
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        // The descriptor held until now moves to the other object and is closed when that one is
        // destroyed.
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    int get() const { return m_fd; }

  private:
    int m_fd = -1;
};

// A socket listening at `path`, as another program would have it.
Descriptor listen_at(const std::filesystem::path& path) {
    Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies one byte less than the field holds; the structure starts zeroed, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    // From here the kernel queues connections without an accept, so even a brief attempt to
    // connect makes the listener readable.
    EXPECT_EQ(::listen(listener.get(), 8), 0);
    return listener;
}

// In the shared temporary folder another account can put files under our names before we start.
// A test can only stage that as root, handing files to another user id.
TEST(PosixSingleInstance, AnotherAccountsLockOrSocketCountsAsAbsent) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another account (chown)";
    // It has to differ from 0, the id this test runs under.
    constexpr uid_t kOther = 65534;

    // Keeps the staged lock or listener open for as long as the case is being checked.
    struct Staged {
        std::filesystem::path theirs;
        Descriptor held_open;  // a lock they hold
        Descriptor listener;   // a socket they listen on
    };

    struct Case {
        const char* name;
        bool our_first_copy_runs;
        // Stages the other account's file.
        std::function<Staged(const InstanceFiles&)> stage;
    };
    const Case cases[] = {
        {"a lock it holds", false,
         [](const InstanceFiles& files) {
             Descriptor lock(::open(files.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
             // A flock belongs to the opened file, not to the process, so a second open of this
             // file in the same process would still find it locked.
             EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
             EXPECT_EQ(::fchown(lock.get(), kOther, kOther), 0);
             return Staged{files.lock, std::move(lock), Descriptor()};
         }},
        {"a link in the lock's place", false,
         [](const InstanceFiles& files) {
             // The target is our own file with owner-only mode, so only a look at the link itself
             // reveals the other owner.
             const auto target = files.lock.parent_path() / "ours";
             Descriptor(::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
             std::filesystem::create_symlink(target, files.lock);
             // lchown changes the link; chown would follow it and give away the target.
             EXPECT_EQ(::lchown(files.lock.c_str(), kOther, kOther), 0);
             return Staged{files.lock, Descriptor(), Descriptor()};
         }},
        {"a socket left where ours goes", false,
         [](const InstanceFiles& files) {
             // bind refuses a path that exists, so this case relies on the earlier copy having
             // removed its socket when it ended.
             Staged staged{files.socket, Descriptor(), listen_at(files.socket)};
             EXPECT_EQ(::chown(files.socket.c_str(), kOther, kOther), 0);
             return staged;
         }},
        {"a socket put in place of the first copy's", true,
         [](const InstanceFiles& files) {
             // The running first copy keeps its lock, but its socket's name now leads to the other
             // account's listener.
             std::filesystem::remove(files.socket);
             Staged staged{files.socket, Descriptor(), listen_at(files.socket)};
             EXPECT_EQ(::chown(files.socket.c_str(), kOther, kOther), 0);
             return staged;
         }},
    };
    // A lambda, so that a failed assertion ends its case only.
    auto check = [&](const Case& c) {
        auto folder = make_temp_folder();
        Inbox inbox;
        InstanceFiles files;
        {
            // Runs briefly to learn the file names, which the same folder and key give again to
            // the copies below.
            PosixSingleInstance earlier(folder, inbox.poster());
            ASSERT_EQ(earlier.acquire("key", {}, inbox.handler()), InstanceRole::First);
            files = running_copy_files(folder);
        }
        // Clears the name, since a link cannot be created over an existing file and a staged lock
        // should start as a new one.
        std::filesystem::remove(files.lock);

        // Declared out here so that a first copy, where the case wants one, lives until the end of
        // the check.
        std::optional<PosixSingleInstance> first;
        if (c.our_first_copy_runs) {
            first.emplace(folder, inbox.poster());
            ASSERT_EQ(first->acquire("key", {}, inbox.handler()), InstanceRole::First);
        }
        // Staged after our first copy has started, because one case replaces the socket that copy
        // made.
        const Staged staged = c.stage(files);
        const std::filesystem::path& theirs = staged.theirs;

        PosixSingleInstance copy(folder, inbox.poster());
        ::testing::internal::CaptureStderr();
        auto role = copy.acquire("key", {"secret"}, inbox.handler());
        // Capturing ends before the assertions, so a failing one cannot leave standard error
        // redirected.
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(role) << role.error().message();
        // First is expected even with our own first copy running: its socket was replaced, so
        // there is nobody of ours to wake.
        EXPECT_EQ(*role, InstanceRole::First);
        EXPECT_NE(said.find(theirs.string() + " belongs to another user"), std::string::npos)
            << said;

        // Their file is left as it was, and a socket of theirs was never connected to.
        struct stat status {};
        // lstat reports the owner of a link itself, where stat would report the target's.
        ASSERT_EQ(::lstat(theirs.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, kOther);
        if (staged.listener.get() >= 0) {
            pollfd waiting{staged.listener.get(), POLLIN, 0};
            // A zero timeout only looks at the queue; acquire has already returned, so a
            // connection it made would be waiting there.
            EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "someone connected to their socket";
        }
        // In the case with a running first copy, this also shows that it was not woken.
        EXPECT_TRUE(inbox.received().empty());
        std::filesystem::remove_all(folder);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

}  // namespace
}  // namespace ombrelune::platform::posix
