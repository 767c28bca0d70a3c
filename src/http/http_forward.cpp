// The only file besides http_client.cpp that includes libcurl: the transfers here keep the
// client's own bytes (headers, codings, redirects), which HttpClient's rules do not.
#include "http/http_forward.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <utility>

namespace ombrelune {

namespace {

constexpr long kReceiveBufferSize = 64 * 1024;

bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// One transfer's state, seen by libcurl's callbacks.
struct Transfer {
    const ForwardSink* sink = nullptr;
    std::stop_token stop;
    std::string head;  // the answer's head so far
    bool head_sent = false;
    bool stopped = false;  // a sink callback said stop

    bool send_head() {
        head_sent = true;
        if (!sink->on_head(head))
            stopped = true;
        return !stopped;
    }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (starts_with_ignoring_case(line, "HTTP/"))
        transfer.head.clear();  // a new answer: an interim 1xx one came before it
    transfer.head.append(line);
    if (line == "\r\n" || line == "\n") {
        // The end of a head; an interim answer's is followed by the final one.
        const bool interim = transfer.head.size() > 9 && transfer.head[9] == '1';
        if (!interim && !transfer.send_head())
            return 0;
    }
    return size * count;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.head_sent && !transfer.send_head())
        return 0;
    if (!transfer.sink->on_body(std::string_view(data, size * count))) {
        transfer.stopped = true;
        return 0;
    }
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown)
            return false;
        list = grown;
        return true;
    }
};

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& header) {
        return header.name.size() == name.size() && starts_with_ignoring_case(header.name, name);
    });
}

bool is_bodyless(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "DELETE" ||
           method == "TRACE";
}

}  // namespace

struct HttpForwarder::Handle {
    CURL* easy = nullptr;
    ~Handle() {
        if (easy)
            curl_easy_cleanup(easy);
    }
};

HttpForwarder::HttpForwarder(HttpClientOptions options) : m_options(std::move(options)) {}
HttpForwarder::~HttpForwarder() = default;

std::unique_ptr<HttpForwarder::Handle> HttpForwarder::take_handle() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            auto handle = std::move(m_idle.back());
            m_idle.pop_back();
            return handle;
        }
    }
    auto handle = std::make_unique<Handle>();
    if (curl_ready())
        handle->easy = curl_easy_init();
    return handle;
}

void HttpForwarder::give_back(std::unique_ptr<Handle> handle) {
    std::lock_guard lock(m_mutex);
    m_idle.push_back(std::move(handle));
}

HttpResult<void> HttpForwarder::forward(const ForwardedRequest& request, const ForwardSink& sink,
                                        std::stop_token stop) {
    const auto failure = [](HttpErrorKind kind, std::string message, bool after_head = false) {
        return tl::unexpected(HttpError{kind, 0, {}, std::move(message), after_head});
    };
    for (const HttpHeader& header : request.headers) {
        if (header.name.find_first_of(":\r\n") != std::string::npos ||
            header.value.find_first_of("\r\n") != std::string::npos ||
            header.value.find('\0') != std::string::npos)
            return failure(HttpErrorKind::Other, "header not fit to pass on: " + header.name);
    }
    auto handle = take_handle();
    if (!handle->easy)
        return failure(HttpErrorKind::Other, "libcurl handles could not be created");
    CURL* easy = handle->easy;
    curl_easy_reset(easy);

    Transfer transfer;
    transfer.sink = &sink;
    transfer.stop = std::move(stop);
    char error_text[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    bool listed = true;
    for (const HttpHeader& header : request.headers)
        listed = listed && headers.add(header.name + ": " + header.value);
    // libcurl's own additions, where the client sent none, are taken out: the site sees what the
    // client sent and nothing else.
    for (const char* own : {"Accept", "Expect", "Content-Type"})
        if (!has_header(request.headers, own))
            listed = listed && headers.add(std::string(own) + ":");
    if (!listed)
        return failure(HttpErrorKind::Other, "out of memory");

    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_TRANSFER_DECODING, 0L);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connect_timeout.count()));
    if (m_options.idle_timeout.count() > 0) {
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME,
            std::max(1L, static_cast<long>(m_options.idle_timeout.count() / 1000)));
    }
    set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    if (m_options.extra_ca_file) {
        const std::u8string ca_file = m_options.extra_ca_file->u8string();
        set(CURLOPT_CAINFO, std::string(ca_file.begin(), ca_file.end()).c_str());
    }
    if (request.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty() || !is_bodyless(request.method)) {
            set(CURLOPT_POSTFIELDS, request.body.data());
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }
    set(CURLOPT_HTTPHEADER, headers.list);
    set(CURLOPT_HEADERFUNCTION, on_header_line);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, on_body_data);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, &transfer);
    if (code != CURLE_OK)
        return failure(HttpErrorKind::Other, curl_easy_strerror(code));

    code = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    // A bodyless answer ends without a body callback; its head is due all the same.
    if (code == CURLE_OK && !transfer.head_sent && !transfer.head.empty())
        transfer.send_head();
    give_back(std::move(handle));
    if (code == CURLE_OK || transfer.stopped)
        return {};
    const std::string message = error_text[0] ? error_text : curl_easy_strerror(code);
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return failure(HttpErrorKind::Aborted, message, transfer.head_sent);
    if (code == CURLE_OPERATION_TIMEDOUT)
        return failure(HttpErrorKind::Timeout, message, transfer.head_sent);
    if (transfer.head_sent)
        return failure(HttpErrorKind::Other, message, true);
    return failure(HttpErrorKind::Connection, message);
}

HttpTunnel::~HttpTunnel() {
    curl_easy_cleanup(static_cast<CURL*>(m_easy));
}

Result<void> HttpTunnel::send(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t sent = 0;
        const CURLcode code =
            curl_easy_send(static_cast<CURL*>(m_easy), bytes.data(), bytes.size(), &sent);
        if (code == CURLE_AGAIN) {
            // The socket's buffer is full: rare for the small frames of a game's socket.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (code != CURLE_OK)
            return fail(curl_easy_strerror(code));
        bytes.remove_prefix(sent);
    }
    return {};
}

std::optional<std::string> HttpTunnel::receive() {
    std::string bytes(kReceiveBufferSize, '\0');
    size_t got = 0;
    const CURLcode code =
        curl_easy_recv(static_cast<CURL*>(m_easy), bytes.data(), bytes.size(), &got);
    if (code == CURLE_AGAIN)
        return std::string();
    if (code != CURLE_OK || got == 0)
        return std::nullopt;
    bytes.resize(got);
    return bytes;
}

HttpResult<std::unique_ptr<HttpTunnel>> HttpForwarder::open_tunnel(const std::string& url) {
    const auto failure = [](std::string message) {
        return tl::unexpected(HttpError{HttpErrorKind::Connection, 0, {}, std::move(message)});
    };
    CURL* easy = curl_ready() ? curl_easy_init() : nullptr;
    if (!easy)
        return failure("libcurl handles could not be created");
    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_CONNECT_ONLY, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connect_timeout.count()));
    if (m_options.extra_ca_file) {
        const std::u8string ca_file = m_options.extra_ca_file->u8string();
        set(CURLOPT_CAINFO, std::string(ca_file.begin(), ca_file.end()).c_str());
    }
    if (code == CURLE_OK)
        code = curl_easy_perform(easy);
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (code == CURLE_OK)
        code = curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket);
    if (code != CURLE_OK || socket == CURL_SOCKET_BAD) {
        const std::string message = curl_easy_strerror(code);
        curl_easy_cleanup(easy);
        return failure(message);
    }
    return std::unique_ptr<HttpTunnel>(new HttpTunnel(easy, static_cast<int>(socket)));
}

}  // namespace ombrelune
