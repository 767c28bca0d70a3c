#pragma once

// One running copy per user on Windows. The first copy creates a named mutex in the session's
// namespace and a named pipe, both named after the key and the user's security identifier, and
// listens on the pipe on a thread of its own. A later copy finds the mutex, writes its
// arguments and working folder to the pipe as one small JSON object and returns Second.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace ombrelune::platform::windows {

// Runs a task on the main thread: the event loop's post.
using MainThreadPoster = std::function<void(std::function<void()>)>;

class WindowsSingleInstance final : public SingleInstance {
  public:
    explicit WindowsSingleInstance(MainThreadPoster post);
    // Stops the listening thread and closes the mutex and the pipe: a copy started afterwards
    // becomes the first.
    ~WindowsSingleInstance() override;

    WindowsSingleInstance(const WindowsSingleInstance&) = delete;
    WindowsSingleInstance& operator=(const WindowsSingleInstance&) = delete;

    // First: the mutex is ours; each later copy's message is handed to `on_wake` through the
    // poster. Should the pipe not be made (its name taken by another program), the copy still
    // runs as the first but cannot be woken. Second: the first copy received our message.
    // Fails with the operating system's text when the mutex cannot be made or the first copy
    // does not take the message within ten seconds. Call it once.
    Result<InstanceRole> acquire(const std::string& key, std::vector<std::string> arguments,
                                 WakeHandler on_wake) override;

  private:
    struct Listener;

    MainThreadPoster m_post;
    void* m_mutex = nullptr;  // HANDLE
    std::unique_ptr<Listener> m_listener;
};

}  // namespace ombrelune::platform::windows
