#include "platform/gtk/site_fetch.h"

#include <exception>
#include <system_error>
#include <utility>

#include "platform/gtk/scheme_response.h"
#include "platform/gtk/site_answer.h"

namespace ombrelune::platform::gtk {

namespace {

// The host of an https origin, without its port.
std::string_view origin_host(std::string_view origin) {
    constexpr std::string_view kHttps = "https://";
    if (!origin.starts_with(kHttps))
        return {};
    std::string_view authority = origin.substr(kHttps.size());
    if (authority.starts_with('['))
        return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

// A fetch's outcome on its way to the main thread.
struct Fetched {
    WebKitURISchemeRequest* request;
    Result<WebResponse> answer;
};

// Finishes the request on the main thread: straight to GLib's main context, which outlives the
// port, and which drops the request's reference even when the loop has ended.
void finish_on_main_thread(Fetched* fetched) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* done = static_cast<Fetched*>(data);
            if (done->answer)
                finish_with(done->request, std::move(*done->answer));
            else
                finish_with_error(done->request, done->answer.error().message());
            return G_SOURCE_REMOVE;
        },
        fetched,
        [](gpointer data) {
            auto* done = static_cast<Fetched*>(data);
            g_object_unref(done->request);
            delete done;
        });
}

}  // namespace

SiteFetcher::SiteFetcher(std::optional<std::filesystem::path> trusted_certificate,
                         std::string trusted_host)
    : m_trusted_certificate(std::move(trusted_certificate)),
      m_trusted_host(std::move(trusted_host)) {}

SiteFetcher::~SiteFetcher() {
    for (std::jthread& worker : m_workers)
        worker.request_stop();
    m_workers.clear();  // joins; a transfer in flight ends at its stop token
    for (Job& job : m_jobs)
        g_object_unref(job.request);
}

void SiteFetcher::fetch(WebKitURISchemeRequest* request, std::string address,
                        std::string site_origin) {
    if (!m_client) {
        HttpClientOptions options;
        if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
            if (const char* agent =
                    webkit_settings_get_user_agent(webkit_web_view_get_settings(view)))
                options.user_agent = agent;
        if (m_trusted_certificate && !m_trusted_host.empty() &&
            origin_host(site_origin) == m_trusted_host)
            options.extra_ca_file = *m_trusted_certificate;
        // Only redirects on the site's origin are followed, by fetch_site_answer.
        options.follow_redirects = false;
        m_client = std::make_shared<HttpClient>(std::move(options));
    }
    try {
        while (m_workers.size() < kWorkers)
            m_workers.emplace_back([this](std::stop_token stop) { work(stop); });
    } catch (const std::system_error&) {
        // Fewer workers than planned; with none at all, nothing would ever take the job.
        if (m_workers.empty()) {
            finish_with_error(request, "cannot start a thread to fetch " + address);
            return;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(Job{request, std::move(address), std::move(site_origin)});
        // Only once the job is queued, so that a failed push leaves no reference behind.
        g_object_ref(request);
    }
    m_wake.notify_one();
}

void SiteFetcher::work(std::stop_token stop) {
    // The client outlives the workers (the destructor joins them before it goes).
    HttpClient& client = *m_client;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            if (!m_wake.wait(lock, stop, [this] { return !m_jobs.empty(); }))
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        auto* fetched = new Fetched{job.request, fail("")};
        try {
            fetched->answer = fetch_site_answer(client, job.address, job.site_origin, stop);
        } catch (const std::exception& error) {
            fetched->answer = fail(error.what());
        }
        finish_on_main_thread(fetched);
    }
}

}  // namespace ombrelune::platform::gtk
