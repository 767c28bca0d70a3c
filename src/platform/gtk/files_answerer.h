#pragma once

// Answers the files scheme's requests on a small pool of threads. A stored file is read whole and,
// the first time, checked against its hash: a few microseconds for a piece image, but
// milliseconds for a data block and most of a second for the largest files served, during which
// the window's main thread, which paints, takes input and passes every other answer on to the web
// processes, would stand still. The answer itself is given on the main thread, as WebKit wants.

#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/request_filters.h"

namespace ombrelune::platform::gtk {

class FilesAnswerer {
  public:
    static constexpr std::size_t kWorkers = 2;

    // Called on the main thread for a request the filters declined after all, with the site
    // address to fetch instead and its origin (files_requests.h).
    using DeclinedHandler = std::function<void(WebKitURISchemeRequest* request,
                                               std::string site_address, std::string site_origin)>;

    explicit FilesAnswerer(DeclinedHandler on_declined);
    // Waits for the pool (a worker finishes the file it is reading). Requests still queued end
    // unanswered; a declined one whose decision arrives later ends with an error. Main thread.
    ~FilesAnswerer();
    FilesAnswerer(const FilesAnswerer&) = delete;
    FilesAnswerer& operator=(const FilesAnswerer&) = delete;

    // Decides `request` with `filters` (answer_files_request) on a worker and finishes it on the
    // main thread. Returns at once. Main thread.
    void answer(WebKitURISchemeRequest* request, std::shared_ptr<const RequestFilters> filters);

  private:
    struct Job {
        WebKitURISchemeRequest* request = nullptr;  // a reference of its own
        std::shared_ptr<const RequestFilters> filters;
        std::string method;
        std::string address;
    };

    void work(std::stop_token stop);

    // Shared with the decisions on their way to the main thread, which may arrive after this
    // object has gone; reset by the destructor.
    std::shared_ptr<DeclinedHandler> m_on_declined;

    std::mutex m_mutex;  // guards m_jobs
    std::condition_variable_any m_wake;
    std::deque<Job> m_jobs;
    std::vector<std::jthread> m_workers;  // main thread
};

}  // namespace ombrelune::platform::gtk
