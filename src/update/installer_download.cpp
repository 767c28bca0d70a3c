#include "update/installer_download.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace ombrelune::update {

namespace {

// A server may announce more than it sends; memory beyond this grows with the body itself.
constexpr std::uint64_t kMaxReserve = 64 * 1024 * 1024;

std::string too_large_text(std::size_t max_size) {
    return "the update is larger than " + std::to_string(max_size) + " bytes";
}

std::optional<std::uint64_t> content_length(const HttpResponseHead& head) {
    std::optional<std::string_view> value = head.header("Content-Length");
    if (!value)
        return std::nullopt;
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc() || end != value->data() + value->size())
        return std::nullopt;
    return length;
}

struct ReasonPhrase {
    int status;
    std::string_view text;
};

// The registered status codes that have a phrase of their own.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view http_reason_phrase(int status) {
    for (const ReasonPhrase& phrase : kReasonPhrases) {
        if (phrase.status == status)
            return phrase.text;
    }
    return {};
}

std::string download_status_text(int status, std::string_view received_reason) {
    std::string_view reason = http_reason_phrase(status);
    if (reason.empty())
        reason = received_reason;
    std::string text = "Download request failed with status: " + std::to_string(status);
    if (!reason.empty())
        text.append(" ").append(reason);
    return text;
}

Result<std::string> download_installer(HttpClient& client, const std::string& url,
                                       std::size_t max_size) {
    std::string body;
    std::optional<std::string> failure;
    HttpRequest request;
    request.url = url;
    request.headers.push_back({"Accept", "application/octet-stream"});
    request.on_head = [&](const HttpResponseHead& head) {
        if (head.status < 200 || head.status > 299) {
            failure = download_status_text(head.status, head.reason);
            return false;
        }
        // The announced length only sizes the buffer; the body itself is what counts.
        if (std::optional<std::uint64_t> length = content_length(head)) {
            if (*length > max_size) {
                failure = too_large_text(max_size);
                return false;
            }
            body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxReserve)));
        }
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        if (chunk.size() > max_size - body.size()) {
            failure = too_large_text(max_size);
            return false;
        }
        body.append(chunk);
        return true;
    };
    HttpResult<HttpResponse> response = client.get(request);
    if (!response) {
        if (response.error().kind == HttpErrorKind::Status)
            return fail(download_status_text(response.error().status, response.error().reason));
        return fail(response.error().message);
    }
    if (failure)
        return fail(*failure);
    return body;
}

}  // namespace ombrelune::update
