#pragma once

// Fetches game-site addresses that the local file server declined after all (files_requests.h)
// and finishes their files-scheme requests with the site's answer (site_answer.h), as the web view
// would have had it. The transfers run on a small pool of threads, so that a page that asks for
// many such files at once never starts more than kWorkers of them at a time.

#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"

namespace ombrelune::platform::gtk {

class SiteFetcher {
  public:
    static constexpr std::size_t kWorkers = 4;

    // Trusting what the web view trusts: the system's authorities, and `trusted_certificate`
    // for `trusted_host` alone (demo and test builds).
    SiteFetcher(std::optional<std::filesystem::path> trusted_certificate, std::string trusted_host);
    // Stops the transfers in flight (their requests end with an error) and waits for the pool.
    // Requests still queued end unanswered. Main thread.
    ~SiteFetcher();
    SiteFetcher(const SiteFetcher&) = delete;
    SiteFetcher& operator=(const SiteFetcher&) = delete;

    // Fetches `address` and finishes `request` on the main thread with the site's answer, with
    // "Access-Control-Allow-Origin: `site_origin`". Returns at once. Main thread.
    void fetch(WebKitURISchemeRequest* request, std::string address, std::string site_origin);

  private:
    struct Job {
        WebKitURISchemeRequest* request = nullptr;  // a reference of its own
        std::string address;
        std::string site_origin;
    };

    void work(std::stop_token stop);

    const std::optional<std::filesystem::path> m_trusted_certificate;
    const std::string m_trusted_host;
    std::shared_ptr<HttpClient> m_client;  // made at the first fetch; main thread

    std::mutex m_mutex;  // guards m_jobs
    std::condition_variable_any m_wake;
    std::deque<Job> m_jobs;
    std::vector<std::jthread> m_workers;  // main thread
};

}  // namespace ombrelune::platform::gtk
