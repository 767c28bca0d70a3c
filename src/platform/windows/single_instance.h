#pragma once

// One running copy per user on Windows. The first copy creates a named mutex in the session's
// namespace and a named pipe, both named after the key and the user's security identifier, and
// listens on the pipe on a thread of its own. A later copy finds the mutex, writes its
// arguments and working folder to the pipe as one message, a small JSON object, waits for the
// first copy's "ok" and returns Second.
//
// Pipe names are machine-wide and this one can be guessed, so another account may hold it. The
// pipe lets only its user in; a later copy lets the pipe's server identify it but not act as
// it, and hands its message only to a server process of its own user.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace ombrelune::platform::windows {

// Runs a task on the main thread: the event loop's post.
using MainThreadPoster = std::function<void(std::function<void()>)>;

// The names of the mutex and the pipe for `key` and the running user. Fails with the operating
// system's text when the user cannot be told. Any thread.
struct InstanceNames {
    std::wstring mutex;
    std::wstring pipe;
};
Result<InstanceNames> instance_names(const std::string& key);

// The user a process runs as, as security identifier text ("S-1-5-21-..."); nothing when that
// cannot be told, as for most processes of another account. Any thread.
std::optional<std::wstring> process_user(unsigned long process_id);
using ProcessUserLookup = std::function<std::optional<std::wstring>(unsigned long process_id)>;

class WindowsSingleInstance final : public SingleInstance {
  public:
    // `server_user` tells whom the process serving the pipe runs as; tests stand in with it for
    // a first copy of another account, which they cannot start.
    explicit WindowsSingleInstance(MainThreadPoster post,
                                   ProcessUserLookup server_user = process_user);
    // Stops the listening thread and closes the mutex and the pipe: a copy started afterwards
    // becomes the first.
    ~WindowsSingleInstance() override;

    WindowsSingleInstance(const WindowsSingleInstance&) = delete;
    WindowsSingleInstance& operator=(const WindowsSingleInstance&) = delete;

    // First: the mutex is ours; each later copy's message is handed to `on_wake` through the
    // poster. Should the pipe not be made (its name taken by another program), the copy still
    // runs as the first but cannot be woken, and says so on stderr. First as well, with a line
    // on stderr, when the mutex is held but the pipe is served by a process of another user:
    // that copy is not ours and learns nothing. Second: the first copy received our message.
    // Fails with the operating system's text when the mutex cannot be made or the first copy
    // does not take the message within ten seconds. Call it once.
    Result<InstanceRole> acquire(const std::string& key, std::vector<std::string> arguments,
                                 WakeHandler on_wake) override;

  private:
    struct Listener;

    MainThreadPoster m_post;
    ProcessUserLookup m_server_user;
    void* m_mutex = nullptr;  // HANDLE
    std::unique_ptr<Listener> m_listener;
};

}  // namespace ombrelune::platform::windows
