#include "platform/posix/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "base/json.h"
#include "base/os_error.h"
#include "crypto/sha256.h"

namespace ombrelune::platform::posix {

namespace {

// A later copy's message is a few hundred bytes; anything longer is not one of ours.
constexpr std::size_t kMessageLimit = 64 * 1024;
// How long a connection may take to deliver its message, and how long a later copy waits for a
// first copy that holds the lock but is still setting up its socket.
constexpr int kPeerTimeoutMs = 2000;
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr auto kConnectRetryPause = std::chrono::milliseconds(25);

Error os_error(std::string_view what, int code) {
    return Error(std::string(what) + ": " + os_error_text(code));
}

class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

  private:
    int m_fd;
};

// The socket address of `folder`/`name`. A folder too long for sun_path is reached through the
// /proc/self/fd link of an open descriptor of it, which `folder_fd` then holds.
Result<sockaddr_un> socket_address(const std::filesystem::path& folder, const std::string& name,
                                   Fd& folder_fd) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (folder / name).string();
    if (path.size() >= sizeof(address.sun_path)) {
        folder_fd.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder_fd.get() < 0)
            return fail(os_error(folder.string(), errno));
        path = "/proc/self/fd/" + std::to_string(folder_fd.get()) + "/" + name;
        if (path.size() >= sizeof(address.sun_path))
            return fail("single-instance socket address too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Reads until the peer closes its side, the limit is passed or the peer stalls.
std::optional<std::string> read_all(int fd, std::size_t limit) {
    std::string data;
    char buffer[4096];
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        int ready = ::poll(&waiting, 1, kPeerTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return data;
        data.append(buffer, static_cast<std::size_t>(got));
        if (data.size() > limit)
            return std::nullopt;
    }
}

// Whether `path` exists and belongs to another account. The folder may be the shared temporary
// one, where any account can put a file of its own under our names.
bool belongs_to_another_user(const char* path, uid_t user) {
    struct stat status {};
    return ::lstat(path, &status) == 0 && status.st_uid != user;
}

// Another account's file under our name is never used: neither its lock (it could keep us from
// ever starting) nor its socket (it would receive the player's arguments and working folder).
// We cannot take the name from it, so this copy runs unwoken as the only one.
InstanceRole run_as_only_copy(const std::string& path) {
    std::fprintf(stderr, "ombrelune: %s belongs to another user; running as the only copy\n",
                 path.c_str());
    return InstanceRole::First;
}

}  // namespace

PosixSingleInstance::PosixSingleInstance(std::filesystem::path folder,
                                         std::function<void(std::function<void()>)> post)
    : m_folder(std::move(folder)), m_post(std::move(post)) {}

PosixSingleInstance::~PosixSingleInstance() {
    if (m_listener.joinable()) {
        char stop = 's';
        [[maybe_unused]] ssize_t ignored = ::write(m_stop_pipe[1], &stop, 1);
        m_listener.join();
        // Still holding the lock, so no later first copy can have bound the name meanwhile.
        ::unlink(m_socket_path.c_str());
    }
    for (int fd : {m_listen_fd, m_stop_pipe[0], m_stop_pipe[1], m_lock_fd}) {
        if (fd >= 0)
            ::close(fd);
    }
}

Result<InstanceRole> PosixSingleInstance::acquire(const std::string& key,
                                                  std::vector<std::string> arguments,
                                                  WakeHandler on_wake) {
    std::error_code ignored;
    std::filesystem::create_directories(m_folder, ignored);

    // The user's id in the names keeps accounts that share the folder apart.
    const uid_t user = ::geteuid();
    Sha256Digest digest = sha256(key);
    const std::string name =
        "ombrelune-" + std::to_string(user) + "-" + to_hex(digest).substr(0, 24);
    const std::filesystem::path lock_path = m_folder / (name + ".lock");
    const std::string socket_name = name + ".sock";

    // Not following a link: one put there by another account would have us lock its target.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) {
        const int open_error = errno;
        if (belongs_to_another_user(lock_path.c_str(), user))
            return run_as_only_copy(lock_path.string());
        return fail(os_error(lock_path.string(), open_error));
    }
    struct stat lock_status {};
    if (::fstat(lock.get(), &lock_status) != 0)
        return fail(os_error(lock_path.string(), errno));
    if (lock_status.st_uid != user)
        return run_as_only_copy(lock_path.string());

    Fd folder_fd;
    TRY_ASSIGN(sockaddr_un address, socket_address(m_folder, socket_name, folder_fd));

    const auto give_up_at = std::chrono::steady_clock::now() + kConnectPatience;
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            // First copy. The lock is ours until the process ends, so a socket file left by an
            // earlier copy that died is stale and can go; one of another account's is left alone.
            if (belongs_to_another_user(address.sun_path, user))
                return run_as_only_copy((m_folder / socket_name).string());
            ::unlink(address.sun_path);
            Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (listener.get() < 0)
                return fail(os_error("socket", errno));
            if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address),
                       sizeof address) != 0)
                return fail(os_error(address.sun_path, errno));
            // Owner-only whatever the umask, as connecting takes write access to the file.
            if (::chmod(address.sun_path, 0600) != 0)
                return fail(os_error(address.sun_path, errno));
            if (::listen(listener.get(), 8) != 0)
                return fail(os_error("listen", errno));
            if (::pipe2(m_stop_pipe, O_CLOEXEC) != 0)
                return fail(os_error("pipe", errno));
            m_socket_path = m_folder / socket_name;
            m_lock_fd = lock.release();
            m_listen_fd = listener.release();
            m_listener = std::thread([this, on_wake = std::move(on_wake)] { serve(on_wake); });
            return InstanceRole::First;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fail(os_error(lock_path.string(), errno));

        // A first copy holds the lock: hand it our arguments and wait for its acknowledgement.
        // Never to a socket another account put under our name, though.
        if (belongs_to_another_user(address.sun_path, user))
            return run_as_only_copy((m_folder / socket_name).string());
        Fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (peer.get() < 0)
            return fail(os_error("socket", errno));
        if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0) {
            json::Value message = json::Value::object();
            json::Value list = json::Value::array();
            for (std::string& argument : arguments)
                list.push(std::move(argument));
            std::error_code cwd_error;
            message.set("args", std::move(list))
                .set("cwd", std::filesystem::current_path(cwd_error).string());
            if (!write_all(peer.get(), json::serialize(message)))
                return fail(os_error("send", errno));
            ::shutdown(peer.get(), SHUT_WR);
            auto acknowledgement = read_all(peer.get(), 16);
            if (acknowledgement && *acknowledgement == "ok")
                return InstanceRole::Second;
            return fail("the running copy did not answer");
        }
        // The first copy may still be setting up its socket; try again for a while.
        int connect_error = errno;
        if (std::chrono::steady_clock::now() >= give_up_at)
            return fail(os_error(address.sun_path, connect_error));
        std::this_thread::sleep_for(kConnectRetryPause);
    }
}

void PosixSingleInstance::serve(WakeHandler on_wake) {
    for (;;) {
        pollfd waiting[2] = {{m_listen_fd, POLLIN, 0}, {m_stop_pipe[0], POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waiting[1].revents != 0)
            return;
        if ((waiting[0].revents & POLLIN) == 0)
            continue;
        Fd peer(::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() < 0)
            continue;
        auto text = read_all(peer.get(), kMessageLimit);
        if (!text)
            continue;
        auto message = json::parse(*text);
        if (!message || !message->is_object())
            continue;
        std::vector<std::string> arguments;
        if (const json::Value* list = message->find("args"); list && list->as_array()) {
            for (const json::Value& argument : *list->as_array()) {
                if (const std::string* text_argument = argument.as_string())
                    arguments.push_back(*text_argument);
            }
        }
        std::string working_directory;
        if (const json::Value* cwd = message->find("cwd"); cwd && cwd->as_string())
            working_directory = *cwd->as_string();
        m_post([on_wake, arguments = std::move(arguments),
                working_directory = std::move(working_directory)]() mutable {
            on_wake(std::move(arguments), std::move(working_directory));
        });
        write_all(peer.get(), "ok");
    }
}

}  // namespace ombrelune::platform::posix
