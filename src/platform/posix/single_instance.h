#pragma once

// Single instance on POSIX systems: a lock file held with flock for the life of the first copy,
// and a Unix socket beside it on which the first copy listens for later copies. Both live in a
// folder of the user's ($XDG_RUNTIME_DIR for the desktop port, the home folder given to the
// headless driver), or in the shared temporary folder when the desktop has none; they are
// owner-only and named after the user's id and a digest of the key, so that accounts sharing
// the folder stay apart and any key fits a socket address.

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/platform.h"

namespace ombrelune::platform::posix {

class PosixSingleInstance final : public SingleInstance {
  public:
    // `post` runs a task on the main thread; the wake handler is delivered through it.
    PosixSingleInstance(std::filesystem::path folder,
                        std::function<void(std::function<void()>)> post);
    ~PosixSingleInstance() override;

    PosixSingleInstance(const PosixSingleInstance&) = delete;
    PosixSingleInstance& operator=(const PosixSingleInstance&) = delete;

    // Fails with the operating system's text when the folder, the lock or the socket cannot be
    // used, or when the first copy holds the lock but does not answer within a few seconds. A
    // lock or socket of another account under our names counts as absent: this copy runs as
    // the only one, cannot be woken, and says so on stderr.
    Result<InstanceRole> acquire(const std::string& key, std::vector<std::string> arguments,
                                 WakeHandler on_wake) override;

  private:
    void serve(WakeHandler on_wake);

    std::filesystem::path m_folder;
    std::filesystem::path m_socket_path;
    std::function<void(std::function<void()>)> m_post;
    int m_lock_fd = -1;
    int m_listen_fd = -1;
    int m_stop_pipe[2] = {-1, -1};
    std::thread m_listener;
};

}  // namespace ombrelune::platform::posix
