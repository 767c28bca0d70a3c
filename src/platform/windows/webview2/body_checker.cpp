#include "platform/windows/webview2/body_checker.h"

#include <exception>
#include <utility>

namespace ombrelune::platform::windows::webview2 {

BodyChecker::BodyChecker(Post post) : m_post(std::move(post)), m_worker([this] { run(); }) {}

BodyChecker::~BodyChecker() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_one();
    m_worker.join();
}

void BodyChecker::check(std::shared_ptr<BodyStream> body, Done done) {
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back({std::move(body), std::move(done)});
    }
    m_wake.notify_one();
}

void BodyChecker::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        Result<void> checked = fail("the answer could not be checked");
        try {
            checked = job.body->check();
        } catch (const std::exception&) {
            // Out of memory: the answer is not given, the request goes on to the network.
        }
        m_post([done = std::move(job.done), checked = std::move(checked)]() mutable {
            done(std::move(checked));
        });
    }
}

}  // namespace ombrelune::platform::windows::webview2
