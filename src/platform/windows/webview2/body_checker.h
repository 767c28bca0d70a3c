#pragma once

// The checks of streamed answers (a large stored file hashed whole before its first byte goes
// out) run on a thread of their own, one after another, so that the window's main thread never
// waits for them; each outcome is handed to the main thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "platform/platform.h"

namespace ombrelune::platform::windows::webview2 {

class BodyChecker {
  public:
    // Called with the check's outcome, on the main thread.
    using Done = std::function<void(Result<void>)>;
    // Queues a task for the main thread. Any thread.
    using Post = std::function<void(std::function<void()>)>;

    explicit BodyChecker(Post post);
    BodyChecker(const BodyChecker&) = delete;
    BodyChecker& operator=(const BodyChecker&) = delete;
    // Waits for the check under way; the queued ones are dropped and their `done` never called.
    ~BodyChecker();

    // Runs `body`'s check on the checker's thread, then posts `done` with its outcome. Main
    // thread.
    void check(std::shared_ptr<BodyStream> body, Done done);

  private:
    struct Job {
        std::shared_ptr<BodyStream> body;
        Done done;
    };

    void run();

    const Post m_post;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;   // guarded by m_mutex
    bool m_stopping = false;  // guarded by m_mutex
    std::thread m_worker;     // last: started once the rest is set up
};

}  // namespace ombrelune::platform::windows::webview2
