#include "platform/gtk/files_answerer.h"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/gtk/files_requests.h"
#include "platform/gtk/scheme_response.h"

namespace ombrelune::platform::gtk {

namespace {

// A decision on its way to the main thread.
struct Decided {
    WebKitURISchemeRequest* request;  // the job's reference, now the decision's
    std::optional<FilesAnswer> answer;
    std::string error;  // without an answer
    std::weak_ptr<FilesAnswerer::DeclinedHandler> on_declined;
};

void finish(Decided& decided) {
    if (!decided.answer) {
        finish_with_error(decided.request, decided.error);
    } else if (decided.answer->response) {
        finish_with(decided.request, std::move(*decided.answer->response));
    } else if (const auto on_declined = decided.on_declined.lock()) {
        (*on_declined)(decided.request, std::move(decided.answer->site_address),
                       std::move(decided.answer->site_origin));
    } else {
        finish_with_error(decided.request, "the program is closing");
    }
}

// Straight to GLib's main context, which outlives the port, and which drops the request's
// reference even when the loop has ended.
void finish_on_main_thread(Decided* decided) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            finish(*static_cast<Decided*>(data));
            return G_SOURCE_REMOVE;
        },
        decided,
        [](gpointer data) {
            auto* done = static_cast<Decided*>(data);
            g_object_unref(done->request);
            delete done;
        });
}

}  // namespace

FilesAnswerer::FilesAnswerer(DeclinedHandler on_declined)
    : m_on_declined(std::make_shared<DeclinedHandler>(std::move(on_declined))) {}

FilesAnswerer::~FilesAnswerer() {
    for (std::jthread& worker : m_workers)
        worker.request_stop();
    m_workers.clear();  // joins
    m_on_declined.reset();
    for (Job& job : m_jobs)
        g_object_unref(job.request);
}

void FilesAnswerer::answer(WebKitURISchemeRequest* request,
                           std::shared_ptr<const RequestFilters> filters) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    try {
        while (m_workers.size() < kWorkers)
            m_workers.emplace_back([this](std::stop_token stop) { work(stop); });
    } catch (const std::system_error&) {
        // Fewer workers than planned; with none at all, nothing would ever take the job.
        if (m_workers.empty()) {
            finish_with_error(request, "cannot start a thread to read a stored file");
            return;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(Job{request, std::move(filters), method ? method : "GET", uri ? uri : ""});
        // Only once the job is queued, so that a failed push leaves no reference behind.
        g_object_ref(request);
    }
    m_wake.notify_one();
}

void FilesAnswerer::work(std::stop_token stop) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            if (!m_wake.wait(lock, stop, [this] { return !m_jobs.empty(); }))
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        auto* decided = new Decided{job.request, std::nullopt, {}, m_on_declined};
        try {
            decided->answer = answer_files_request(*job.filters, job.method.c_str(), job.address);
        } catch (const std::exception& error) {
            decided->error = error.what();
        }
        finish_on_main_thread(decided);
    }
}

}  // namespace ombrelune::platform::gtk
