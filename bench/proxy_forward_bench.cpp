// What the desktop port's loopback proxy costs a request: the same GET of a 4 KiB file over
// HTTPS on loopback, by libcurl straight to the server, and by libcurl through the proxy (CONNECT,
// TLS ended by the proxy, the request passed on to the server with the proxy's forwarder), each
// client keeping its connection as the web view does; and beside them a request the proxy
// answers itself, as it does for the installed game files. The difference between the first two
// is the proxy's cost per forwarded request. Beside them, the proxy's share of the program's
// start: the credential, the listener and its thread, the game site's certificate and key.
//   build/default/bench/proxy_forward_bench --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/https_server.h"
#include "platform/site_proxy/site_proxy.h"
#include "tls/tls_server.h"

namespace {

using namespace ombrelune;

const std::string kBody(4096, 'x');

struct Setup {
    fixtures::HttpsServer server;
    std::shared_ptr<const TlsIdentity> identity = TlsIdentity::make_for_host("127.0.0.1").value();
    std::unique_ptr<platform::posix::SiteProxy> proxy;

    Setup() {
        server.reply("/forwarded.bin", {.body = kBody});
        platform::posix::SiteProxyOptions options;
        options.forwarding.extra_ca_file = server.ca_file();
        options.answer_locally = [](const platform::WebRequest& request,
                                    std::stop_token) -> std::optional<platform::WebResponse> {
            if (!request.address.ends_with("/local.bin"))
                return std::nullopt;
            return platform::WebResponse{200, "OK", "Content-Type: application/octet-stream",
                                         kBody};
        };
        proxy = platform::posix::SiteProxy::start(std::move(options)).value();
        (void)proxy->intercept(server.origin(), identity);
    }
};

Setup& setup() {
    static Setup shared;
    return shared;
}

size_t keep(char* data, size_t size, size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

void run(benchmark::State& state, const std::string& path, bool through_proxy) {
    Setup& s = setup();
    CURL* easy = curl_easy_init();
    std::string body;
    const std::string url = s.server.url(path);
    const std::string pem = s.identity->certificate_pem();
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    const std::string credential = s.proxy->user() + ":" + s.proxy->password();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    if (through_proxy) {
        curl_easy_setopt(easy, CURLOPT_PROXY, s.proxy->address().c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, credential.c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    } else {
        curl_easy_setopt(easy, CURLOPT_CAINFO, s.server.ca_file().c_str());
    }
    for (auto _ : state) {
        body.clear();
        const CURLcode code = curl_easy_perform(easy);
        if (code != CURLE_OK || body != kBody) {
            state.SkipWithError(curl_easy_strerror(code));
            break;
        }
    }
    curl_easy_cleanup(easy);
}

void BM_Direct(benchmark::State& state) {
    run(state, "/forwarded.bin", false);
}
void BM_ForwardedThroughProxy(benchmark::State& state) {
    run(state, "/forwarded.bin", true);
}
void BM_AnsweredByProxy(benchmark::State& state) {
    run(state, "/local.bin", true);
}

// What the program does at start for the proxy, before the web view exists; the proxy's end
// (joining its thread) is left out of the time.
void BM_ProxyStart(benchmark::State& state) {
    for (auto _ : state) {
        auto proxy = platform::posix::SiteProxy::start({});
        auto identity = TlsIdentity::make_for_host("127.0.0.1");
        if (!proxy || !identity || !(*proxy)->intercept("https://127.0.0.1:1", *identity)) {
            state.SkipWithError("the proxy did not start");
            break;
        }
        state.PauseTiming();
        proxy->reset();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_Direct)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ForwardedThroughProxy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AnsweredByProxy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ProxyStart)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// The console's report, and then the line this benchmark is for: forwarded minus direct, from
// the medians when the run repeats, else from the single runs.
class CostReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            const std::string name = run.run_name.function_name;
            m_microseconds[name] = run.GetAdjustedRealTime();
            m_median_seen = m_median_seen || run.run_type == Run::RT_Aggregate;
        }
    }
    void print_cost() const {
        if (const auto start = m_microseconds.find("BM_ProxyStart"); start != m_microseconds.end())
            std::printf("the proxy's share of the program's start (%s): %.1f us\n",
                        m_median_seen ? "median" : "single run", start->second);
        const auto direct = m_microseconds.find("BM_Direct");
        const auto forwarded = m_microseconds.find("BM_ForwardedThroughProxy");
        if (direct == m_microseconds.end() || forwarded == m_microseconds.end())
            return;
        std::printf(
            "proxy cost per forwarded request (%s): %.1f us (%.1f us through the proxy, "
            "%.1f us direct)\n",
            m_median_seen ? "medians" : "single runs", forwarded->second - direct->second,
            forwarded->second, direct->second);
    }

  private:
    std::map<std::string, double> m_microseconds;
    bool m_median_seen = false;
};

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CostReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_cost();
    benchmark::Shutdown();
}
