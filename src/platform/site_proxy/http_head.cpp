#include "platform/site_proxy/http_head.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ombrelune::platform::posix {

namespace {

bool is_token(std::string_view text) {
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               kExtra.find(c) != std::string_view::npos;
    });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Visible ASCII, space and tab: what an extension or a trailer field may hold.
bool is_field_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
    });
}

std::string lower_case(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
    for (const HttpHeader& field : headers)
        if (same_header_name(field.name, name))
            return std::string_view(field.value);
    return std::nullopt;
}

std::optional<std::size_t> head_end(std::string_view bytes) {
    const std::size_t blank = bytes.find("\r\n\r\n");
    if (blank == std::string_view::npos)
        return std::nullopt;
    return blank + 4;
}

std::optional<RequestHead> parse_request_head(std::string_view text) {
    RequestHead head;
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 2);
        if (line.empty())
            break;
        if (first) {
            first = false;
            const std::size_t space = line.find(' ');
            const std::size_t second = line.find(' ', space + 1);
            if (space == std::string_view::npos || second == std::string_view::npos ||
                line.find(' ', second + 1) != std::string_view::npos)
                return std::nullopt;
            head.method = line.substr(0, space);
            head.target = line.substr(space + 1, second - space - 1);
            head.version = line.substr(second + 1);
            if (!is_token(head.method) || head.target.empty() ||
                !(head.version == "HTTP/1.1" || head.version == "HTTP/1.0"))
                return std::nullopt;
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t')
            return std::nullopt;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
            return std::nullopt;
        head.headers.push_back(HttpHeader{std::string(line.substr(0, colon)),
                                          std::string(trim(line.substr(colon + 1)))});
    }
    if (first)
        return std::nullopt;
    return head;
}

std::optional<std::string> target_path(std::string_view target) {
    if (target.starts_with('/'))
        return std::string(target);
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos)
        return std::nullopt;
    const std::size_t path = target.find_first_of("/?", scheme_end + 3);
    if (path == std::string_view::npos)
        return std::string("/");
    std::string rest(target.substr(path));
    if (rest.starts_with('?'))
        rest.insert(rest.begin(), '/');
    return rest;
}

BodyFraming body_framing(const RequestHead& head) {
    const auto refused = [](int status, std::string_view reason) {
        return BodyFraming{BodyFraming::Kind::Refused, 0, status, reason};
    };
    std::optional<std::string_view> length_text;
    std::optional<std::string_view> coding;
    for (const HttpHeader& field : head.headers) {
        if (same_header_name(field.name, "Content-Length")) {
            if (length_text && *length_text != field.value)
                return refused(400, "Bad Request");
            length_text = field.value;
        } else if (same_header_name(field.name, "Transfer-Encoding")) {
            if (coding)
                return refused(501, "Not Implemented");
            coding = field.value;
        }
    }
    if (coding) {
        if (length_text || head.version != "HTTP/1.1")
            return refused(400, "Bad Request");
        if (lower_case(*coding) != "chunked")
            return refused(501, "Not Implemented");
        return BodyFraming{BodyFraming::Kind::Chunked, 0, 0, {}};
    }
    if (!length_text)
        return BodyFraming{};
    std::size_t length = 0;
    const char* end = length_text->data() + length_text->size();
    const auto [stop, error] = std::from_chars(length_text->data(), end, length);
    if (error == std::errc::result_out_of_range)
        return BodyFraming{BodyFraming::Kind::Length, SIZE_MAX, 0, {}};
    if (error != std::errc() || stop != end)
        return refused(400, "Bad Request");
    return BodyFraming{BodyFraming::Kind::Length, length, 0, {}};
}

ChunkedBodyReader::Progress ChunkedBodyReader::take_size_line(std::string_view line) {
    std::size_t digits = 0;
    std::size_t size = 0;
    const std::size_t room = m_largest - m_body.size();
    for (; digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]));
         ++digits) {
        const char c = line[digits];
        const std::size_t value =
            c <= '9' ? c - '0' : static_cast<std::size_t>(std::tolower(c) - 'a' + 10);
        if (value > room || size > (room - value) / 16)
            return Progress::TooLarge;
        size = size * 16 + value;
    }
    // Extensions: ";name[=value]" after optional blanks, read and dropped.
    std::string_view rest = line.substr(digits);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    if (digits == 0 || !is_field_text(rest) || !(rest.empty() || rest.front() == ';') ||
        (rest.empty() && digits != line.size()))
        return Progress::Malformed;
    m_left = size;
    m_part = size == 0 ? Part::Trailer : Part::Data;
    return Progress::NeedMore;
}

ChunkedBodyReader::Progress ChunkedBodyReader::take(std::string& bytes) {
    std::size_t used = 0;
    const auto finish = [&](Progress progress) {
        bytes.erase(0, used);
        if (progress != Progress::NeedMore) {
            m_part = Part::Over;
            m_end = progress;
        }
        return progress;
    };
    // The next line, or nothing while its end has not arrived (or it has no CR before its LF).
    const auto next_line = [&](std::size_t longest) -> std::optional<std::string_view> {
        const std::string_view rest = std::string_view(bytes).substr(used);
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos || end > longest)
            return std::nullopt;
        used += end + 1;
        return rest.substr(0, end);
    };
    const auto line_missing = [&](std::size_t longest) {
        const std::string_view rest = std::string_view(bytes).substr(used);
        const std::size_t end = rest.find('\n');
        return end == std::string_view::npos && rest.size() <= longest;
    };
    while (m_part != Part::Over) {
        switch (m_part) {
            case Part::SizeLine:
            case Part::Trailer: {
                const bool size_line = m_part == Part::SizeLine;
                const std::size_t longest = size_line
                                                ? kLargestChunkLine
                                                : kLargestHead - std::min(m_trailer, kLargestHead);
                if (line_missing(longest))
                    return finish(Progress::NeedMore);
                auto line = next_line(longest);
                if (!line || !line->ends_with('\r'))
                    return finish(Progress::Malformed);
                line->remove_suffix(1);
                if (line->find('\r') != std::string_view::npos)
                    return finish(Progress::Malformed);
                if (size_line) {
                    const Progress progress = take_size_line(*line);
                    if (progress != Progress::NeedMore)
                        return finish(progress);
                } else if (line->empty()) {
                    return finish(Progress::Done);
                } else {
                    m_trailer += line->size() + 2;
                    if (!is_field_text(*line) || line->find(':') == std::string_view::npos)
                        return finish(Progress::Malformed);
                }
                break;
            }
            case Part::Data: {
                const std::size_t count = std::min(m_left, bytes.size() - used);
                m_body.append(bytes, used, count);
                used += count;
                m_left -= count;
                if (m_left > 0)
                    return finish(Progress::NeedMore);
                m_part = Part::DataEnd;
                break;
            }
            case Part::DataEnd:
                if (bytes.size() - used < 2)
                    return finish(Progress::NeedMore);
                if (bytes.compare(used, 2, "\r\n") != 0)
                    return finish(Progress::Malformed);
                used += 2;
                m_part = Part::SizeLine;
                break;
            case Part::Over:
                break;
        }
    }
    bytes.erase(0, used);
    return m_end;
}

bool is_hop_header(std::string_view name) {
    for (std::string_view hop : {"Proxy-Authorization", "Proxy-Connection", "Connection",
                                 "Keep-Alive", "TE", "Trailer", "Transfer-Encoding", "Expect"})
        if (same_header_name(name, hop))
            return true;
    return false;
}

}  // namespace ombrelune::platform::posix
