// The only file that includes libcurl.
//
// Each request runs on the calling thread through a private multi handle, so that the loop
// here can look at the caller's stop token, abort flag and the idle clock between waits; a
// stop token wakes the wait at once through curl_multi_wakeup. Connections live in the multi
// handle's cache, so a pooled (easy, multi) pair keeps its connection for the next request.
// libcurl documents a shared connection cache as unsafe across concurrent threads, which is why
// connections are pooled per handle and only DNS and TLS sessions go through the share handle.
#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

namespace ombrelune {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 5;
constexpr long kReceiveBufferSize = 64 * 1024;
// How often a transfer wakes up to look at its abort flag.
constexpr std::chrono::milliseconds kFlagPollInterval{100};
// Longest single wait when nothing needs looking at sooner.
constexpr std::chrono::milliseconds kLongestWait{1000};

// curl_global_init is not thread-safe and must run once before any other libcurl call; a
// function-local static gives exactly that. libcurl is never cleaned up: clients may live
// until the process ends.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// True when libcurl verifies through OpenSSL and has a certificate folder of the system's, as
// built, that is there. OpenSSL looks a site's issuer up in such a folder by the hash of its
// name and reads that one file, where the system's bundle (the same roots, in one file) is
// parsed whole for every new connection: some 15 ms of processor time each.
bool system_ca_folder_suffices() {
    static const bool suffices = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (info == nullptr || info->capath == nullptr || info->ssl_version == nullptr ||
            !std::string_view(info->ssl_version).starts_with("OpenSSL/"))
            return false;
        std::error_code error;
        return std::filesystem::is_directory(info->capath, error);
    }();
    return suffices;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_token(std::string_view name) {
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != kExtra.npos;
    });
}

bool is_safe_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HttpError make_error(HttpErrorKind kind, std::string message, bool after_head = false) {
    HttpError error;
    error.kind = kind;
    error.message = std::move(message);
    error.after_head = after_head;
    return error;
}

HttpErrorKind classify(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpErrorKind::Connection;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::Timeout;
        default:
            return HttpErrorKind::Other;
    }
}

// Everything one request needs inside libcurl's callbacks. Lives on the requesting thread's
// stack; the callbacks run on that same thread, inside curl_multi_perform.
struct RequestState {
    const HttpRequest* request = nullptr;
    bool follow_redirects = true;

    HttpResponseHead head;  // the head being read, final once head_delivered is set
    bool head_delivered = false;
    bool connected = false;
    Clock::time_point last_activity = Clock::now();
    std::uint64_t body_size = 0;

    bool stopped = false;  // on_head or on_body returned false
    bool aborted = false;  // the stop token or the abort flag was seen
    std::optional<HttpError> failure;

    bool abort_requested() const {
        return request->stop.stop_requested() ||
               (request->abort_flag != nullptr &&
                request->abort_flag->load(std::memory_order_relaxed));
    }
};

// Returns false when the transfer must end.
bool deliver_head(RequestState& state) {
    state.head_delivered = true;
    const int status = state.head.status;
    if (status >= 400 && status <= 599) {
        HttpError error = make_error(HttpErrorKind::Status, "status " + std::to_string(status));
        error.status = status;
        error.reason = state.head.reason;
        if (!error.reason.empty())
            error.message += " " + error.reason;
        state.failure = std::move(error);
        return false;
    }
    if (state.request->on_head) {
        try {
            if (!state.request->on_head(state.head)) {
                state.stopped = true;
                return false;
            }
        } catch (const std::exception& exception) {
            state.failure =
                make_error(HttpErrorKind::Other,
                           std::string("response head handler failed: ") + exception.what());
            return false;
        } catch (...) {
            state.failure = make_error(HttpErrorKind::Other, "response head handler failed");
            return false;
        }
    }
    return true;
}

// True while the head just read belongs to a response that libcurl will not hand over as the
// final one: an informational response, or a redirect that is about to be followed.
bool is_interim(const RequestState& state) {
    const int status = state.head.status;
    if (status >= 100 && status <= 199)
        return true;
    return state.follow_redirects && status >= 300 && status <= 399 &&
           state.head.header("location").has_value();
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<RequestState*>(user);
    const std::size_t length = size * count;
    // Trailers of a chunked body come here too; the head is already out by then.
    if (state.head_delivered)
        return length;
    state.last_activity = Clock::now();

    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // Status line of a new response: "HTTP/1.1 404 Not Found" or "HTTP/2 200".
        state.head = HttpResponseHead{};
        std::string_view rest =
            line.substr(line.find(' ') == line.npos ? line.size() : line.find(' ') + 1);
        rest = trim(rest);
        int status = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
        if (error == std::errc()) {
            state.head.status = status;
            state.head.reason = std::string(trim(rest.substr(end - rest.data())));
        }
        return length;
    }
    if (trim(line).empty()) {
        if (is_interim(state))
            return length;
        return deliver_head(state) ? length : 0;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !state.head.headers.empty()) {
        // An obsolete folded continuation of the previous header's value.
        auto& value = state.head.headers.back().value;
        value += ' ';
        value += trim(line);
        return length;
    }
    const auto colon = line.find(':');
    if (colon != line.npos) {
        state.head.headers.push_back(
            {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<RequestState*>(user);
    const std::size_t length = size * count;
    if (state.abort_requested()) {
        state.aborted = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // A response without any header line (not expected from libcurl) still gets its head out
    // before the body.
    if (!state.head_delivered && !deliver_head(state))
        return CURL_WRITEFUNC_ERROR;
    if (length == 0)
        return 0;
    state.body_size += length;
    if (state.request->on_body) {
        try {
            if (!state.request->on_body(std::string_view(data, length))) {
                state.stopped = true;
                return CURL_WRITEFUNC_ERROR;
            }
        } catch (const std::exception& exception) {
            state.failure =
                make_error(HttpErrorKind::Other,
                           std::string("body handler failed: ") + exception.what(), true);
            return CURL_WRITEFUNC_ERROR;
        } catch (...) {
            state.failure = make_error(HttpErrorKind::Other, "body handler failed", true);
            return CURL_WRITEFUNC_ERROR;
        }
    }
    state.last_activity = Clock::now();
    return length;
}

// Runs once the connection is up (new or reused), right before the request is sent: from here
// on the idle clock applies.
int on_connected(void* user, char*, char*, int, int) {
    auto& state = *static_cast<RequestState*>(user);
    state.connected = true;
    state.last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

}  // namespace

std::string_view to_string(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::Connection:
            return "connection";
        case HttpErrorKind::Timeout:
            return "timeout";
        case HttpErrorKind::Status:
            return "status";
        case HttpErrorKind::Aborted:
            return "aborted";
        case HttpErrorKind::TooLarge:
            return "too large";
        case HttpErrorKind::Other:
            return "other";
    }
    return "other";
}

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
    for (const auto& header : headers)
        if (equal_ignoring_case(header.name, name))
            return header.value;
    return std::nullopt;
}

// One pooled transfer: an easy handle, the multi handle that drives it (and caches its
// connections), and the error text buffer libcurl writes into.
struct HttpClient::Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::array<char, CURL_ERROR_SIZE> error_text{};
    // Empty when the handles are ready; otherwise why they are not.
    std::string setup_error;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        if (easy != nullptr)
            curl_easy_cleanup(easy);
    }
};

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> data_locks;

    std::mutex pool_lock;
    std::vector<std::unique_ptr<Transfer>> idle;  // guarded by pool_lock

    ~Shared() {
        idle.clear();  // the easy handles refer to the share handle
        if (share != nullptr)
            curl_share_cleanup(share);
    }
};

namespace {

void lock_shared_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto& locks = *static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST)
        locks[data].lock();
}

void unlock_shared_data(CURL*, curl_lock_data data, void* user) {
    auto& locks = *static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST)
        locks[data].unlock();
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : m_options(std::move(options)), m_shared(std::make_unique<Shared>()) {
    if (!curl_ready())
        return;
    CURLSH* share = curl_share_init();
    if (share == nullptr)
        return;
    const bool ok =
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_shared_data) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_shared_data) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_USERDATA, &m_shared->data_locks) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) {
        // Requests still work without sharing, just with less reuse.
        curl_share_cleanup(share);
        return;
    }
    m_shared->share = share;
}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Transfer> HttpClient::acquire() {
    {
        std::lock_guard lock(m_shared->pool_lock);
        if (!m_shared->idle.empty()) {
            auto transfer = std::move(m_shared->idle.back());
            m_shared->idle.pop_back();
            return transfer;
        }
    }

    auto transfer = std::make_unique<Transfer>();
    if (!curl_ready()) {
        transfer->setup_error = "libcurl could not be initialised";
        return transfer;
    }
    transfer->easy = curl_easy_init();
    transfer->multi = curl_multi_init();
    if (transfer->easy == nullptr || transfer->multi == nullptr) {
        transfer->setup_error = "libcurl handles could not be created";
        return transfer;
    }

    CURL* easy = transfer->easy;
    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, transfer->error_text.data());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connect_timeout.count()));
    set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!m_options.user_agent.empty())
        set(CURLOPT_USERAGENT, m_options.user_agent.c_str());
    // The extra file replaces libcurl's default bundle; the system's certificate folder
    // (CURLOPT_CAPATH, left at its default) keeps the system's roots trusted as well. Without
    // an extra file the folder alone serves where it can (see system_ca_folder_suffices).
    // libcurl takes file names as char text, UTF-8 here; a path's native text is UTF-16 on
    // Windows. libcurl copies the text, so the temporary may go.
    if (m_options.extra_ca_file) {
        const std::u8string ca_file = m_options.extra_ca_file->u8string();
        set(CURLOPT_CAINFO, std::string(ca_file.begin(), ca_file.end()).c_str());
    } else if (system_ca_folder_suffices()) {
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    }
    if (m_options.follow_redirects) {
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, kMaxRedirects);
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    if (m_shared->share != nullptr)
        set(CURLOPT_SHARE, m_shared->share);
    set(CURLOPT_HEADERFUNCTION, on_header_line);
    set(CURLOPT_WRITEFUNCTION, on_body_data);
    set(CURLOPT_PREREQFUNCTION, on_connected);
    if (code != CURLE_OK)
        transfer->setup_error = curl_easy_strerror(code);
    return transfer;
}

void HttpClient::release(std::unique_ptr<Transfer> transfer) {
    if (!transfer->setup_error.empty())
        return;
    std::lock_guard lock(m_shared->pool_lock);
    m_shared->idle.push_back(std::move(transfer));
}

HttpResult<HttpResponse> HttpClient::get(const HttpRequest& request) {
    RequestState state;
    state.request = &request;
    state.follow_redirects = m_options.follow_redirects;
    if (state.abort_requested())
        return tl::unexpected(make_error(HttpErrorKind::Aborted, "aborted"));

    // Request headers, refused rather than sent when they could split the request.
    struct HeaderList {
        curl_slist* list = nullptr;
        ~HeaderList() { curl_slist_free_all(list); }
    } header_list;
    for (const auto& header : request.headers) {
        if (!is_token(header.name) || !is_safe_value(header.value))
            return tl::unexpected(
                make_error(HttpErrorKind::Other, "invalid request header: " + header.name));
        // libcurl sends "Name;" as a header with an empty value ("Name:" would remove it).
        const std::string line =
            header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        curl_slist* longer = curl_slist_append(header_list.list, line.c_str());
        if (longer == nullptr)
            return tl::unexpected(make_error(HttpErrorKind::Other, "out of memory"));
        header_list.list = longer;
    }

    auto transfer = acquire();
    if (!transfer->setup_error.empty())
        return tl::unexpected(make_error(HttpErrorKind::Other, transfer->setup_error));
    CURL* easy = transfer->easy;
    CURLM* multi = transfer->multi;
    transfer->error_text[0] = '\0';

    // Hand the transfer back to the pool however this function ends.
    struct Release {
        HttpClient* client;
        std::unique_ptr<Transfer>& transfer;
        ~Release() { client->release(std::move(transfer)); }
    } release_guard{this, transfer};

    // Never leave the handle pointing at this stack frame's header list.
    struct ClearHeaders {
        CURL* easy;
        ~ClearHeaders() { curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr); }
    } clear_headers{easy};

    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_HTTPHEADER, header_list.list);
    set(CURLOPT_HEADERDATA, &state);
    set(CURLOPT_WRITEDATA, &state);
    set(CURLOPT_PREREQDATA, &state);
    if (code != CURLE_OK)
        return tl::unexpected(make_error(HttpErrorKind::Other, curl_easy_strerror(code)));
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        return tl::unexpected(make_error(HttpErrorKind::Other, "libcurl refused the transfer"));
    struct Detach {
        CURLM* multi;
        CURL* easy;
        // Removing an unfinished transfer closes its connection, which is what an abort needs.
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi, easy};

    // A stop request wakes the wait below at once; curl_multi_wakeup may be called from any
    // thread.
    std::stop_callback wake_on_stop(request.stop, [multi] { curl_multi_wakeup(multi); });

    const auto idle_timeout = m_options.idle_timeout;
    std::optional<HttpError> loop_failure;
    for (;;) {
        int running = 0;
        const CURLMcode perform = curl_multi_perform(multi, &running);
        if (perform != CURLM_OK) {
            loop_failure = make_error(HttpErrorKind::Other, curl_multi_strerror(perform),
                                      state.head_delivered);
            break;
        }
        if (running == 0)
            break;
        if (state.abort_requested()) {
            state.aborted = true;
            break;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWait);
        if (request.abort_flag != nullptr)
            wait = std::min(wait, kFlagPollInterval);
        if (state.connected && idle_timeout.count() > 0) {
            const auto quiet = Clock::now() - state.last_activity;
            if (quiet >= idle_timeout) {
                loop_failure = make_error(
                    HttpErrorKind::Timeout,
                    "no data received for " + std::to_string(idle_timeout.count()) + " ms",
                    state.head_delivered);
                break;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(idle_timeout - quiet);
            wait = std::min(wait, left);
        }
        const CURLMcode polled =
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        if (polled != CURLM_OK) {
            loop_failure =
                make_error(HttpErrorKind::Other, curl_multi_strerror(polled), state.head_delivered);
            break;
        }
    }

    if (state.aborted)
        return tl::unexpected(make_error(HttpErrorKind::Aborted, "aborted", state.head_delivered));
    if (loop_failure)
        return tl::unexpected(std::move(*loop_failure));

    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            result = message->data.result;
    }

    if (state.failure)
        return tl::unexpected(std::move(*state.failure));
    if (result != CURLE_OK && !state.stopped) {
        std::string text = transfer->error_text[0] != '\0'
                               ? std::string(transfer->error_text.data())
                               : curl_easy_strerror(result);
        return tl::unexpected(make_error(classify(result), std::move(text), state.head_delivered));
    }

    HttpResponse response;
    response.head = std::move(state.head);
    response.body_size = state.body_size;
    response.stopped = state.stopped;
    long connects = 0;
    if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
        response.new_connections = connects;
    return response;
}

HttpResult<HttpTextResponse> HttpClient::get_to_string(const std::string& url, std::size_t max_size,
                                                       std::vector<HttpHeader> headers,
                                                       std::stop_token stop) {
    HttpTextResponse text;
    bool too_large = false;
    HttpRequest request;
    request.url = url;
    request.headers = std::move(headers);
    request.stop = std::move(stop);
    request.on_body = [&](std::string_view chunk) {
        if (chunk.size() > max_size - text.body.size()) {
            too_large = true;
            return false;
        }
        text.body.append(chunk);
        return true;
    };
    auto response = get(request);
    if (!response)
        return tl::unexpected(std::move(response).error());
    if (too_large)
        return tl::unexpected(
            make_error(HttpErrorKind::TooLarge,
                       "response body larger than " + std::to_string(max_size) + " bytes", true));
    text.head = std::move(response->head);
    return text;
}

}  // namespace ombrelune
