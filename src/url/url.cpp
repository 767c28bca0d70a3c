#include "url/url.h"

#include <array>
#include <cstring>

#include "base/percent.h"
#include "base/utf8.h"
#include "url/url_idna.h"

// The basic URL parser of https://url.spec.whatwg.org/#concept-basic-url-parser, state by state,
// without the URL and state overrides (this program never edits a parsed URL in place).
//
// The parser works on UTF-8 bytes rather than code points. That is exact: every state compares
// the current code point only with ASCII characters, and every percent-encode set holds all
// non-ASCII code points, so percent-encoding a code point is percent-encoding each of its bytes.
// Input that is not valid UTF-8 is first decoded with replacement, the way a page's string would.
//
// Instead of building component strings and serialising them at the end, the parser writes the
// serialisation as it goes and records where each component starts. The standard's states
// produce the components in serialisation order (scheme, credentials, host, port, path, query,
// fragment); the path's "buffer" is written in place and dropped again when it turns out to be
// a "." or ".." segment.

namespace ombrelune {
namespace {

// Bits of kCharacterClasses.
enum : std::uint16_t {
    // https://url.spec.whatwg.org/#percent-encoded-bytes
    kC0ControlSet = 1 << 0,
    kFragmentSet = 1 << 1,
    kQuerySet = 1 << 2,
    kSpecialQuerySet = 1 << 3,
    kPathSet = 1 << 4,
    kUserinfoSet = 1 << 5,
    // https://url.spec.whatwg.org/#forbidden-host-code-point
    kForbiddenHost = 1 << 6,
    kForbiddenDomain = 1 << 7,
    // What ends a path segment in a non-special and in a special URL.
    kPathEnd = 1 << 8,
    kSpecialPathEnd = 1 << 9,
    // ASCII alphanumeric, "+", "-" and ".".
    kSchemeCharacter = 1 << 10,
    kNonAscii = 1 << 11,
};

constexpr std::array<std::uint16_t, 256> kCharacterClasses = [] {
    std::array<std::uint16_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool c0_control = c < 0x20 || c > 0x7E;
        const bool fragment =
            c0_control || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        const bool query = c0_control || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        const bool special_query = query || c == '\'';
        const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
        const bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                              (c >= '[' && c <= '^') || c == '|';
        const bool forbidden_host = c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' ||
                                    c == '#' || c == '/' || c == ':' || c == '<' || c == '>' ||
                                    c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' ||
                                    c == '^' || c == '|';
        const bool forbidden_domain = forbidden_host || c <= 0x1F || c == '%' || c == 0x7F;
        const bool path_end = c == '/' || c == '?' || c == '#';
        const bool alphanumeric =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        std::uint16_t bits = 0;
        if (c0_control)
            bits |= kC0ControlSet;
        if (fragment)
            bits |= kFragmentSet;
        if (query)
            bits |= kQuerySet;
        if (special_query)
            bits |= kSpecialQuerySet;
        if (path)
            bits |= kPathSet;
        if (userinfo)
            bits |= kUserinfoSet;
        if (forbidden_host)
            bits |= kForbiddenHost;
        if (forbidden_domain)
            bits |= kForbiddenDomain;
        if (path_end)
            bits |= kPathEnd | kSpecialPathEnd;
        if (c == '\\')
            bits |= kSpecialPathEnd;
        if (alphanumeric || c == '+' || c == '-' || c == '.')
            bits |= kSchemeCharacter;
        if (c >= 0x80)
            bits |= kNonAscii;
        table[c] = bits;
    }
    return table;
}();

inline std::uint16_t classes_of(char c) {
    return kCharacterClasses[static_cast<unsigned char>(c)];
}
inline bool is_ascii_alpha(int c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
inline bool is_ascii_hex_digit(int c) {
    return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline char to_ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}

// https://url.spec.whatwg.org/#string-utf-8-percent-encode, on bytes.
void append_percent_encoded(std::string& out, std::string_view text, std::uint16_t set) {
    const char* position = text.data();
    const char* const end = position + text.size();
    while (position < end) {
        const char* run = position;
        while (position < end && !(classes_of(*position) & set))
            ++position;
        out.append(run, static_cast<std::size_t>(position - run));
        if (position < end)
            append_percent_encoded_byte(out, *position++);
    }
}

// Appends `text` in ASCII lower case and returns the union of its bytes' character classes.
std::uint16_t append_ascii_lowercase(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out.resize(start + text.size());
    char* const target = out.data() + start;
    std::uint16_t classes = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        classes |= classes_of(text[i]);
        target[i] = to_ascii_lower(text[i]);
    }
    return classes;
}

// Whether any byte is below 0x20 (a C0 control, which includes tab and newline) or above 0x7F,
// eight bytes at a time. Input that passes needs neither tab removal nor a UTF-8 check.
bool has_control_or_non_ascii(std::string_view text) {
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    constexpr std::uint64_t kSpaces = 0x2020202020202020u;
    const char* data = text.data();
    std::size_t size = text.size();
    std::uint64_t found = 0;
    for (; size >= 8; data += 8, size -= 8) {
        std::uint64_t word;
        std::memcpy(&word, data, 8);
        found |= word | ((word - kSpaces) & ~word);
    }
    for (; size > 0; ++data, --size) {
        const auto byte = static_cast<unsigned char>(*data);
        found |= (byte < 0x20 || byte >= 0x80) ? 0x80u : 0u;
    }
    return (found & kHigh) != 0;
}

bool has_non_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::string_view text) {
    if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2)))
        return false;
    if (text.size() == 2)
        return true;
    const char third = text[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || (segment.size() == 3 && segment[0] == '%' && segment[1] == '2' &&
                              (segment[2] | 0x20) == 'e');
}

// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot_segment(std::string_view segment) {
    switch (segment.size()) {
        case 2:
            return segment == "..";
        case 4:
            return (segment[0] == '.' && is_single_dot_segment(segment.substr(1))) ||
                   (segment[3] == '.' && is_single_dot_segment(segment.substr(0, 3)));
        case 6:
            return is_single_dot_segment(segment.substr(0, 3)) &&
                   is_single_dot_segment(segment.substr(3));
        default:
            return false;
    }
}

// https://url.spec.whatwg.org/#ipv4-number-parser. Values above 2^32 are clamped: they fail
// the IPv4 parser's range checks either way.
bool parse_ipv4_number(std::string_view text, std::uint64_t& value) {
    if (text.empty())
        return false;
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] | 0x20) == 'x') {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    value = 0;
    constexpr std::uint64_t kClamp = std::uint64_t{1} << 33;
    for (char c : text) {
        int digit;
        if (radix == 16 && is_ascii_hex_digit(c))
            digit = hex_digit_value(c);
        else if (radix == 10 && is_ascii_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return false;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > kClamp)
            value = kClamp;
    }
    return true;
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view domain) {
    if (domain.back() == '.') {
        if (domain.size() == 1)
            return false;
        domain.remove_suffix(1);
    }
    const std::size_t dot = domain.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (last.empty())
        return false;
    bool all_digits = true;
    for (char c : last)
        all_digits = all_digits && is_ascii_digit(c);
    if (all_digits)
        return true;
    if (last.size() < 2 || last[0] != '0' || (last[1] | 0x20) != 'x')
        return false;
    for (char c : last.substr(2))
        if (!is_ascii_hex_digit(c))
            return false;
    return true;
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
bool parse_ipv4(std::string_view domain, std::uint32_t& address) {
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    if (domain.back() == '.' && domain.size() > 1)
        domain.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = domain.find('.', start);
        const std::string_view part = domain.substr(start, dot - start);
        if (count == 4)
            return false;
        if (!parse_ipv4_number(part, numbers[count]))
            return false;
        ++count;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255)
            return false;
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count))))
        return false;
    std::uint64_t ipv4 = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    address = static_cast<std::uint32_t>(ipv4);
    return true;
}

// https://url.spec.whatwg.org/#concept-ipv4-serializer
void append_ipv4(std::string& out, std::uint32_t address) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.append(std::to_string((address >> shift) & 0xFF));
        if (shift != 0)
            out.push_back('.');
    }
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
bool parse_ipv6(std::string_view input, std::array<std::uint16_t, 8>& address) {
    address = {};
    std::size_t piece_index = 0;
    int compress = -1;
    std::size_t pointer = 0;
    auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
    };
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':')
            return false;
        pointer += 2;
        ++piece_index;
        compress = static_cast<int>(piece_index);
    }
    while (at(pointer) != -1) {
        if (piece_index == 8)
            return false;
        if (at(pointer) == ':') {
            if (compress != -1)
                return false;
            ++pointer;
            ++piece_index;
            compress = static_cast<int>(piece_index);
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            value =
                value * 16 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(pointer))));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0)
                return false;
            pointer -= length;
            if (piece_index > 6)
                return false;
            int numbers_seen = 0;
            while (at(pointer) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return false;
                }
                if (!is_ascii_digit(at(pointer)))
                    return false;
                while (is_ascii_digit(at(pointer))) {
                    const int number = at(pointer) - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return false;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return false;
                    ++pointer;
                }
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return false;
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == -1)
                return false;
        } else if (at(pointer) != -1) {
            return false;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        std::size_t swaps = piece_index - static_cast<std::size_t>(compress);
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index],
                      address[static_cast<std::size_t>(compress) + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return false;
    }
    return true;
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer, without the brackets.
void append_ipv6(std::string& out, const std::array<std::uint16_t, 8>& address) {
    // Compress the first longest run of two or more zero pieces.
    int compress = -1;
    int longest = 1;
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && address[static_cast<std::size_t>(end)] == 0)
            ++end;
        if (end - i > longest) {
            longest = end - i;
            compress = i;
        }
        i = end;
    }
    static constexpr char kLowerHex[] = "0123456789abcdef";
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        const std::uint16_t piece = address[static_cast<std::size_t>(i)];
        if (ignore_zero && piece == 0)
            continue;
        ignore_zero = false;
        if (compress == i) {
            out.append(i == 0 ? "::" : ":");
            ignore_zero = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (piece >> shift) & 15u;
            if (nibble != 0 || started || shift == 0) {
                out.push_back(kLowerHex[nibble]);
                started = true;
            }
        }
        if (i != 7)
            out.push_back(':');
    }
}

}  // namespace

namespace detail {

class UrlParser {
  public:
    UrlParser(std::string_view input, const Url* base) : m_input(input), m_base(base) {}

    bool run();
    Url take() { return std::move(m_url); }

  private:
    enum class State {
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
        Done,
        Failure,
    };
    using SchemeKind = Url::SchemeKind;

    int at(std::size_t i) const {
        return i < m_input.size() ? static_cast<unsigned char>(m_input[i]) : -1;
    }
    bool special() const { return m_url.m_scheme_kind != SchemeKind::NotSpecial; }
    bool is_file() const { return m_url.m_scheme_kind == SchemeKind::File; }

    State scheme_start();
    State no_scheme();
    State special_relative_or_authority();
    State path_or_authority();
    State relative();
    State relative_slash();
    State special_authority_slashes();
    State special_authority_ignore_slashes();
    State authority();
    State file();
    State file_slash();
    State file_host();
    State path_start();
    State path();
    State opaque_path();
    State query();
    State fragment();

    bool parse_host(std::string_view text, bool is_opaque);
    bool parse_port(std::string_view digits);
    void copy_base_authority();
    void copy_base_path_and_query();
    void begin_path_without_host();
    void write_empty_file_host();
    void drop_query();
    void shorten_path();
    State begin_query();
    State begin_fragment();
    void finish();

    std::string_view m_input;
    const Url* m_base;
    Url m_url;
    std::string& m_out = m_url.m_href;
    std::size_t m_pos = 0;  // the standard's pointer: the next byte a state reads
};

bool UrlParser::run() {
    m_out.reserve(m_input.size() + (m_base ? m_base->m_href.size() : 0) + 8);
    State state = scheme_start();
    for (;;) {
        switch (state) {
            case State::NoScheme:
                state = no_scheme();
                break;
            case State::SpecialRelativeOrAuthority:
                state = special_relative_or_authority();
                break;
            case State::PathOrAuthority:
                state = path_or_authority();
                break;
            case State::Relative:
                state = relative();
                break;
            case State::RelativeSlash:
                state = relative_slash();
                break;
            case State::SpecialAuthoritySlashes:
                state = special_authority_slashes();
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                state = special_authority_ignore_slashes();
                break;
            case State::Authority:
                state = authority();
                break;
            case State::File:
                state = file();
                break;
            case State::FileSlash:
                state = file_slash();
                break;
            case State::FileHost:
                state = file_host();
                break;
            case State::PathStart:
                state = path_start();
                break;
            case State::Path:
                state = path();
                break;
            case State::OpaquePath:
                state = opaque_path();
                break;
            case State::Query:
                state = query();
                break;
            case State::Fragment:
                state = fragment();
                break;
            case State::Done:
                finish();
                return true;
            case State::Failure:
                return false;
        }
    }
}

// https://url.spec.whatwg.org/#scheme-start-state and #scheme-state
UrlParser::State UrlParser::scheme_start() {
    const std::string_view s = m_input;
    if (s.empty() || !is_ascii_alpha(s[0]))
        return State::NoScheme;
    std::size_t end = 1;
    while (end < s.size() && (classes_of(s[end]) & kSchemeCharacter))
        ++end;
    if (end == s.size() || s[end] != ':')
        return State::NoScheme;

    append_ascii_lowercase(m_out, s.substr(0, end));
    const std::string_view scheme(m_out);
    m_out.push_back(':');
    m_url.m_scheme_end = static_cast<std::uint32_t>(end);
    SchemeKind kind = SchemeKind::NotSpecial;
    if (scheme == "http")
        kind = SchemeKind::Http;
    else if (scheme == "https")
        kind = SchemeKind::Https;
    else if (scheme == "ws")
        kind = SchemeKind::Ws;
    else if (scheme == "wss")
        kind = SchemeKind::Wss;
    else if (scheme == "ftp")
        kind = SchemeKind::Ftp;
    else if (scheme == "file")
        kind = SchemeKind::File;
    m_url.m_scheme_kind = kind;
    m_pos = end + 1;

    if (kind == SchemeKind::File)
        return State::File;
    if (kind != SchemeKind::NotSpecial) {
        if (m_base && m_base->scheme() == m_url.scheme())
            return State::SpecialRelativeOrAuthority;
        return State::SpecialAuthoritySlashes;
    }
    if (at(m_pos) == '/') {
        ++m_pos;
        return State::PathOrAuthority;
    }
    begin_path_without_host();
    m_url.m_opaque_path = true;
    return State::OpaquePath;
}

// https://url.spec.whatwg.org/#no-scheme-state
UrlParser::State UrlParser::no_scheme() {
    m_pos = 0;
    const int c = at(m_pos);
    if (!m_base || (m_base->m_opaque_path && c != '#'))
        return State::Failure;
    if (m_base->m_opaque_path) {
        // Scheme, opaque path and query of the base; the fragment is the input's.
        const Url& base = *m_base;
        m_out.assign(base.m_href, 0, base.query_end());
        m_url.m_scheme_end = base.m_scheme_end;
        m_url.m_scheme_kind = base.m_scheme_kind;
        m_url.m_username_end = base.m_username_end;
        m_url.m_host_start = base.m_host_start;
        m_url.m_host_end = base.m_host_end;
        m_url.m_path_start = base.m_path_start;
        m_url.m_query_start = base.m_query_start;
        m_url.m_opaque_path = true;
        ++m_pos;
        return begin_fragment();
    }
    if (m_base->m_scheme_kind != SchemeKind::File)
        return State::Relative;
    return State::File;
}

// https://url.spec.whatwg.org/#special-relative-or-authority-state
UrlParser::State UrlParser::special_relative_or_authority() {
    if (at(m_pos) == '/' && at(m_pos + 1) == '/') {
        m_pos += 2;
        return State::SpecialAuthorityIgnoreSlashes;
    }
    return State::Relative;
}

// https://url.spec.whatwg.org/#path-or-authority-state
UrlParser::State UrlParser::path_or_authority() {
    if (at(m_pos) == '/') {
        ++m_pos;
        return State::Authority;
    }
    begin_path_without_host();
    return State::Path;
}

// https://url.spec.whatwg.org/#relative-state
UrlParser::State UrlParser::relative() {
    const Url& base = *m_base;
    m_out.assign(base.m_href, 0, base.m_scheme_end + 1);
    m_url.m_scheme_end = base.m_scheme_end;
    m_url.m_scheme_kind = base.m_scheme_kind;
    const int c = at(m_pos);
    if (c == '/' || (special() && c == '\\')) {
        ++m_pos;
        return State::RelativeSlash;
    }
    copy_base_authority();
    copy_base_path_and_query();
    if (c == '?') {
        drop_query();
        ++m_pos;
        return begin_query();
    }
    if (c == '#') {
        ++m_pos;
        return begin_fragment();
    }
    if (c != -1) {
        drop_query();
        shorten_path();
        return State::Path;
    }
    return State::Done;
}

// https://url.spec.whatwg.org/#relative-slash-state
UrlParser::State UrlParser::relative_slash() {
    const int c = at(m_pos);
    if (special() && (c == '/' || c == '\\')) {
        ++m_pos;
        return State::SpecialAuthorityIgnoreSlashes;
    }
    if (c == '/') {
        ++m_pos;
        return State::Authority;
    }
    copy_base_authority();
    return State::Path;
}

// https://url.spec.whatwg.org/#special-authority-slashes-state
UrlParser::State UrlParser::special_authority_slashes() {
    if (at(m_pos) == '/' && at(m_pos + 1) == '/')
        m_pos += 2;
    return State::SpecialAuthorityIgnoreSlashes;
}

// https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
UrlParser::State UrlParser::special_authority_ignore_slashes() {
    while (at(m_pos) == '/' || at(m_pos) == '\\')
        ++m_pos;
    return State::Authority;
}

// https://url.spec.whatwg.org/#authority-state, #host-state and #port-state. The authority
// state collects its buffer up to the end of the authority and splits it at the last "@";
// what comes before is the credentials (earlier "@"s percent-encoded into them, as the
// standard's "%40" prefixing amounts to), what comes after is read by the host state.
UrlParser::State UrlParser::authority() {
    const std::string_view s = m_input;
    const std::uint16_t end_mask = special() ? kSpecialPathEnd : kPathEnd;
    const std::size_t start = m_pos;
    std::size_t end = start;
    std::size_t last_at_sign = std::string_view::npos;
    const char* const input = s.data();
    const std::size_t size = s.size();
    for (; end < size; ++end) {
        const char c = input[end];
        if (classes_of(c) & end_mask)
            break;
        if (c == '@')
            last_at_sign = end;
    }

    m_out.append("//");
    std::size_t host_begin = start;
    if (last_at_sign != std::string_view::npos) {
        if (last_at_sign + 1 == end)
            return State::Failure;  // credentials but no host
        const std::string_view credentials = s.substr(start, last_at_sign - start);
        const std::size_t colon = credentials.find(':');
        const std::size_t credentials_start = m_out.size();
        append_percent_encoded(m_out, credentials.substr(0, colon), kUserinfoSet);
        m_url.m_username_end = static_cast<std::uint32_t>(m_out.size());
        if (colon != std::string_view::npos && colon + 1 < credentials.size()) {
            m_out.push_back(':');
            append_percent_encoded(m_out, credentials.substr(colon + 1), kUserinfoSet);
        }
        if (m_out.size() != credentials_start)
            m_out.push_back('@');
        host_begin = last_at_sign + 1;
    } else {
        m_url.m_username_end = static_cast<std::uint32_t>(m_out.size());
    }

    // Host state: a ":" outside brackets starts the port.
    std::size_t host_end = end;
    bool inside_brackets = false;
    for (std::size_t i = host_begin; i < end; ++i) {
        const char c = input[i];
        if (c == ':' && !inside_brackets) {
            host_end = i;
            break;
        }
        if (c == '[')
            inside_brackets = true;
        if (c == ']')
            inside_brackets = false;
    }
    const bool has_port = host_end != end;
    if (host_end == host_begin && (has_port || special()))
        return State::Failure;

    m_url.m_host_start = static_cast<std::uint32_t>(m_out.size());
    if (!parse_host(s.substr(host_begin, host_end - host_begin), !special()))
        return State::Failure;
    m_url.m_host_end = static_cast<std::uint32_t>(m_out.size());
    if (has_port && !parse_port(s.substr(host_end + 1, end - host_end - 1)))
        return State::Failure;
    m_url.m_path_start = static_cast<std::uint32_t>(m_out.size());
    m_pos = end;
    return State::PathStart;
}

// The port state's digits, up to the end of the authority.
bool UrlParser::parse_port(std::string_view digits) {
    if (digits.empty())
        return true;
    std::uint32_t port = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c))
            return false;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535)
            return false;
    }
    std::uint32_t default_port = 0;
    switch (m_url.m_scheme_kind) {
        case SchemeKind::Http:
        case SchemeKind::Ws:
            default_port = 80;
            break;
        case SchemeKind::Https:
        case SchemeKind::Wss:
            default_port = 443;
            break;
        case SchemeKind::Ftp:
            default_port = 21;
            break;
        default:
            default_port = UINT32_MAX;
            break;
    }
    if (port == default_port)
        return true;
    m_url.m_port = static_cast<std::int32_t>(port);
    m_out.push_back(':');
    m_out.append(std::to_string(port));
    return true;
}

// https://url.spec.whatwg.org/#concept-host-parser, appending the serialised host.
bool UrlParser::parse_host(std::string_view text, bool is_opaque) {
    if (!text.empty() && text[0] == '[') {
        if (text.size() < 2 || text.back() != ']')
            return false;
        std::array<std::uint16_t, 8> address;
        if (!parse_ipv6(text.substr(1, text.size() - 2), address))
            return false;
        m_out.push_back('[');
        append_ipv6(m_out, address);
        m_out.push_back(']');
        m_url.m_host_kind = HostKind::Ipv6;
        return true;
    }
    if (is_opaque) {
        // https://url.spec.whatwg.org/#concept-opaque-host-parser
        for (char c : text)
            if (classes_of(c) & kForbiddenHost)
                return false;
        append_percent_encoded(m_out, text, kC0ControlSet);
        m_url.m_host_kind = text.empty() ? HostKind::Empty : HostKind::Opaque;
        return true;
    }

    // Domain to ASCII. For ASCII input that is ASCII lowercasing
    // (https://url.spec.whatwg.org/#concept-domain-to-ascii); only text with percent signs or
    // non-ASCII code points takes the long way.
    const std::size_t domain_start = m_out.size();
    const std::uint16_t classes = append_ascii_lowercase(m_out, text);
    const bool simple = !(classes & kNonAscii) &&
                        (!(classes & kForbiddenDomain) || text.find('%') == std::string_view::npos);
    if (simple) {
        if (classes & kForbiddenDomain)
            return false;
    } else {
        m_out.resize(domain_start);
        const std::string decoded = *percent_decode(text, /*strict=*/false);
        // UTS #46 keeps ASCII code points (bar case), so a forbidden one in the decoded text
        // would be in the result too: refuse it now, before the IDNA library (whose C strings
        // would end at a NUL) sees it. Only "<" and ">" may go, composed with a following
        // U+0338 into U+226E and U+226F.
        for (char c : decoded)
            if ((classes_of(c) & kForbiddenDomain) && c != '<' && c != '>')
                return false;
        if (!has_non_ascii(decoded)) {
            append_ascii_lowercase(m_out, decoded);
        } else {
            std::string domain;
            domain.reserve(decoded.size() + 8);
            append_utf8_repaired(decoded, domain);  // UTF-8 decode without BOM, with replacement
            if (!unicode_domain_to_ascii(domain, m_out))
                return false;
        }
    }
    const std::string_view domain(m_out.data() + domain_start, m_out.size() - domain_start);
    if (domain.empty())
        return false;
    if (!simple)
        for (char c : domain)
            if (classes_of(c) & kForbiddenDomain)
                return false;
    if (ends_in_a_number(domain)) {
        std::uint32_t address = 0;
        if (!parse_ipv4(domain, address))
            return false;
        m_out.resize(domain_start);
        append_ipv4(m_out, address);
        m_url.m_host_kind = HostKind::Ipv4;
        return true;
    }
    m_url.m_host_kind = HostKind::Domain;
    return true;
}

// https://url.spec.whatwg.org/#file-state
UrlParser::State UrlParser::file() {
    if (m_out.empty()) {
        m_out.assign("file:");
        m_url.m_scheme_end = 4;
        m_url.m_scheme_kind = SchemeKind::File;
    }
    const int c = at(m_pos);
    if (c == '/' || c == '\\') {
        ++m_pos;
        return State::FileSlash;
    }
    if (m_base && m_base->m_scheme_kind == SchemeKind::File) {
        copy_base_authority();
        copy_base_path_and_query();
        if (c == '?') {
            drop_query();
            ++m_pos;
            return begin_query();
        }
        if (c == '#') {
            ++m_pos;
            return begin_fragment();
        }
        if (c != -1) {
            drop_query();
            if (!starts_with_windows_drive_letter(m_input.substr(m_pos)))
                shorten_path();
            else
                m_out.resize(m_url.m_path_start);
            return State::Path;
        }
        return State::Done;
    }
    write_empty_file_host();
    return State::Path;
}

// https://url.spec.whatwg.org/#file-slash-state
UrlParser::State UrlParser::file_slash() {
    const int c = at(m_pos);
    if (c == '/' || c == '\\') {
        ++m_pos;
        return State::FileHost;
    }
    if (m_base && m_base->m_scheme_kind == SchemeKind::File) {
        copy_base_authority();
        const std::string_view base_path = m_base->path();
        const bool base_starts_with_drive = base_path.size() >= 3 && is_ascii_alpha(base_path[1]) &&
                                            base_path[2] == ':' &&
                                            (base_path.size() == 3 || base_path[3] == '/');
        if (!starts_with_windows_drive_letter(m_input.substr(m_pos)) && base_starts_with_drive)
            m_out.append(base_path.substr(0, 3));
    } else {
        write_empty_file_host();
    }
    return State::Path;
}

// https://url.spec.whatwg.org/#file-host-state
UrlParser::State UrlParser::file_host() {
    const std::string_view s = m_input;
    std::size_t end = m_pos;
    while (end < s.size() && !(classes_of(s[end]) & kSpecialPathEnd))
        ++end;
    const std::string_view buffer = s.substr(m_pos, end - m_pos);
    if (is_windows_drive_letter(buffer)) {
        // The drive letter quirk: the buffer becomes the first path segment.
        write_empty_file_host();
        return State::Path;
    }
    m_pos = end;
    if (buffer.empty()) {
        write_empty_file_host();
        return State::PathStart;
    }
    m_out.append("//");
    m_url.m_username_end = m_url.m_host_start = static_cast<std::uint32_t>(m_out.size());
    if (!parse_host(buffer, false))
        return State::Failure;
    if (m_url.host_kind() == HostKind::Domain &&
        std::string_view(m_out).substr(m_url.m_host_start) == "localhost") {
        m_out.resize(m_url.m_host_start);
        m_url.m_host_kind = HostKind::Empty;
    }
    m_url.m_host_end = m_url.m_path_start = static_cast<std::uint32_t>(m_out.size());
    return State::PathStart;
}

// https://url.spec.whatwg.org/#path-start-state
UrlParser::State UrlParser::path_start() {
    const int c = at(m_pos);
    if (special()) {
        if (c == '/' || c == '\\')
            ++m_pos;
        return State::Path;
    }
    if (c == '?') {
        ++m_pos;
        return begin_query();
    }
    if (c == '#') {
        ++m_pos;
        return begin_fragment();
    }
    if (c != -1) {
        if (c == '/')
            ++m_pos;
        return State::Path;
    }
    return State::Done;
}

// https://url.spec.whatwg.org/#path-state. Each pass writes one segment: "/" and the buffer.
UrlParser::State UrlParser::path() {
    // Local copies: writing chars through m_out may alias anything, members included.
    std::string& out = m_out;
    const char* const input = m_input.data();
    const std::size_t size = m_input.size();
    std::size_t position = m_pos;
    const bool is_special = special();
    const std::uint16_t end_mask = is_special ? kSpecialPathEnd : kPathEnd;
    const std::uint16_t stop_mask = end_mask | kPathSet;
    for (;;) {
        out.push_back('/');
        const std::size_t segment_start = out.size();
        for (;;) {
            const std::size_t run = position;
            while (position < size && !(classes_of(input[position]) & stop_mask))
                ++position;
            out.append(input + run, position - run);
            if (position == size || (classes_of(input[position]) & end_mask))
                break;
            append_percent_encoded_byte(out, input[position++]);
        }
        const int c = position < size ? static_cast<unsigned char>(input[position]) : -1;
        const bool slash = c == '/' || (is_special && c == '\\');
        const std::string_view segment(out.data() + segment_start, out.size() - segment_start);
        if (!segment.empty() && segment.size() <= 6 && (segment[0] == '.' || segment[0] == '%')) {
            if (is_double_dot_segment(segment)) {
                out.resize(segment_start - 1);
                shorten_path();
                if (!slash)
                    out.push_back('/');
            } else if (is_single_dot_segment(segment)) {
                out.resize(segment_start - 1);
                if (!slash)
                    out.push_back('/');
            }
        } else if (segment.size() == 2 && is_file() && segment_start - 1 == m_url.m_path_start &&
                   is_windows_drive_letter(segment)) {
            out[segment_start + 1] = ':';
        }
        if (slash) {
            ++position;
            continue;
        }
        m_pos = position;
        if (c == '?') {
            ++m_pos;
            return begin_query();
        }
        if (c == '#') {
            ++m_pos;
            return begin_fragment();
        }
        return State::Done;
    }
}

// https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
UrlParser::State UrlParser::opaque_path() {
    const std::string_view s = m_input;
    for (; m_pos < s.size(); ++m_pos) {
        const char c = s[m_pos];
        if (c == '?' || c == '#')
            break;
        if (c == ' ') {
            // A space right before the query or fragment is encoded, so that it survives
            // serialising and parsing again.
            const int next = at(m_pos + 1);
            if (next == '?' || next == '#')
                m_out.append("%20");
            else
                m_out.push_back(' ');
        } else if (classes_of(c) & kC0ControlSet) {
            append_percent_encoded_byte(m_out, c);
        } else {
            m_out.push_back(c);
        }
    }
    const int c = at(m_pos);
    ++m_pos;
    if (c == '?')
        return begin_query();
    if (c == '#')
        return begin_fragment();
    return State::Done;
}

// https://url.spec.whatwg.org/#query-state
UrlParser::State UrlParser::query() {
    const std::string_view s = m_input;
    std::size_t end = s.find('#', m_pos);
    if (end == std::string_view::npos)
        end = s.size();
    append_percent_encoded(m_out, s.substr(m_pos, end - m_pos),
                           special() ? kSpecialQuerySet : kQuerySet);
    m_pos = end;
    if (end == s.size())
        return State::Done;
    ++m_pos;
    return begin_fragment();
}

// https://url.spec.whatwg.org/#fragment-state
UrlParser::State UrlParser::fragment() {
    append_percent_encoded(m_out, m_input.substr(m_pos), kFragmentSet);
    m_pos = m_input.size();
    return State::Done;
}

UrlParser::State UrlParser::begin_query() {
    m_url.m_query_start = static_cast<std::uint32_t>(m_out.size());
    m_out.push_back('?');
    return State::Query;
}

UrlParser::State UrlParser::begin_fragment() {
    m_url.m_fragment_start = static_cast<std::uint32_t>(m_out.size());
    m_out.push_back('#');
    return State::Fragment;
}

// The base's username, password, host and port (the scheme is the same, so the offsets are).
void UrlParser::copy_base_authority() {
    const Url& base = *m_base;
    if (base.has_host()) {
        m_out.assign(base.m_href, 0, base.m_path_start);
        m_url.m_username_end = base.m_username_end;
        m_url.m_host_start = base.m_host_start;
        m_url.m_host_end = base.m_host_end;
        m_url.m_port = base.m_port;
        m_url.m_host_kind = base.m_host_kind;
        m_url.m_path_start = base.m_path_start;
    } else {
        m_out.resize(m_url.m_scheme_end + 1);
        begin_path_without_host();
    }
}

void UrlParser::copy_base_path_and_query() {
    const Url& base = *m_base;
    m_out.append(base.path());
    if (base.m_query_start != Url::kAbsent) {
        m_url.m_query_start = static_cast<std::uint32_t>(m_out.size());
        m_out.append(std::string_view(base.m_href)
                         .substr(base.m_query_start, base.query_end() - base.m_query_start));
    }
}

void UrlParser::begin_path_without_host() {
    const auto here = static_cast<std::uint32_t>(m_out.size());
    m_url.m_username_end = m_url.m_host_start = m_url.m_host_end = m_url.m_path_start = here;
    m_url.m_host_kind = HostKind::None;
}

void UrlParser::write_empty_file_host() {
    m_out.append("//");
    const auto here = static_cast<std::uint32_t>(m_out.size());
    m_url.m_username_end = m_url.m_host_start = m_url.m_host_end = m_url.m_path_start = here;
    m_url.m_host_kind = HostKind::Empty;
}

void UrlParser::drop_query() {
    if (m_url.m_query_start == Url::kAbsent)
        return;
    m_out.resize(m_url.m_query_start);
    m_url.m_query_start = Url::kAbsent;
}

// https://url.spec.whatwg.org/#shorten-a-urls-path
void UrlParser::shorten_path() {
    const std::string_view path = std::string_view(m_out).substr(m_url.m_path_start);
    if (is_file() && path.size() == 3 && is_ascii_alpha(path[1]) && path[2] == ':')
        return;
    const std::size_t last = path.rfind('/');
    if (last != std::string_view::npos)
        m_out.resize(m_url.m_path_start + last);
}

// https://url.spec.whatwg.org/#url-serializing step 3: a URL without host whose path starts
// with an empty segment gets "/." before its path, or "//" would read as an authority.
void UrlParser::finish() {
    if (m_url.m_host_kind != HostKind::None || m_url.m_opaque_path)
        return;
    const std::string_view path = m_url.path();
    if (path.size() < 2 || path[0] != '/' || path[1] != '/')
        return;
    m_out.insert(m_url.m_path_start, "/.");
    m_url.m_path_start += 2;
    if (m_url.m_query_start != Url::kAbsent)
        m_url.m_query_start += 2;
    if (m_url.m_fragment_start != Url::kAbsent)
        m_url.m_fragment_start += 2;
}

}  // namespace detail

std::uint32_t Url::path_end() const {
    if (m_query_start != kAbsent)
        return m_query_start;
    if (m_fragment_start != kAbsent)
        return m_fragment_start;
    return static_cast<std::uint32_t>(m_href.size());
}

std::uint32_t Url::query_end() const {
    return m_fragment_start != kAbsent ? m_fragment_start
                                       : static_cast<std::uint32_t>(m_href.size());
}

std::string_view Url::username() const {
    if (!has_host())
        return {};
    return view(m_scheme_end + 3, m_username_end);
}

std::string_view Url::password() const {
    if (m_username_end < m_host_start && m_href[m_username_end] == ':')
        return view(m_username_end + 1, m_host_start - 1);
    return {};
}

std::optional<std::uint16_t> Url::port() const {
    if (m_port < 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(m_port);
}

std::optional<std::string_view> Url::query() const {
    if (m_query_start == kAbsent)
        return std::nullopt;
    return view(m_query_start + 1, query_end());
}

std::optional<std::string_view> Url::fragment() const {
    if (m_fragment_start == kAbsent)
        return std::nullopt;
    return view(m_fragment_start + 1, static_cast<std::uint32_t>(m_href.size()));
}

std::string_view Url::host_with_port() const {
    if (!has_host())
        return {};
    return view(m_host_start, m_path_start);
}

std::string_view Url::port_text() const {
    if (m_port < 0)
        return {};
    return view(m_host_end + 1, m_path_start);
}

std::string_view Url::search() const {
    if (m_query_start == kAbsent || query_end() - m_query_start <= 1)
        return {};
    return view(m_query_start, query_end());
}

std::string_view Url::hash() const {
    if (m_fragment_start == kAbsent || m_href.size() - m_fragment_start <= 1)
        return {};
    return view(m_fragment_start, static_cast<std::uint32_t>(m_href.size()));
}

// https://url.spec.whatwg.org/#concept-url-origin, serialised.
std::string Url::origin() const {
    switch (m_scheme_kind) {
        case SchemeKind::Http:
        case SchemeKind::Https:
        case SchemeKind::Ws:
        case SchemeKind::Wss:
        case SchemeKind::Ftp: {
            std::string origin;
            const std::string_view authority = host_with_port();
            origin.reserve(m_scheme_end + 3 + authority.size());
            origin.append(scheme());
            origin.append("://");
            origin.append(authority);
            return origin;
        }
        case SchemeKind::File:
            // Left to the implementation by the standard; browsers give file URLs an opaque origin.
            return "null";
        case SchemeKind::NotSpecial:
            break;
    }
    if (scheme() == "blob") {
        const auto inner = parse_url(path());
        if (inner &&
            (inner->m_scheme_kind == SchemeKind::Http || inner->m_scheme_kind == SchemeKind::Https))
            return inner->origin();
    }
    return "null";
}

Result<Url> parse_url(std::string_view input, const Url* base) {
    // Leading and trailing C0 control or space go, and so do all ASCII tabs and newlines.
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20)
        --end;
    input = input.substr(begin, end - begin);

    bool tab_or_newline = false;
    bool non_ascii = false;
    if (has_control_or_non_ascii(input)) {
        for (char c : input) {
            const auto byte = static_cast<unsigned char>(c);
            tab_or_newline |= byte == '\t' || byte == '\n' || byte == '\r';
            non_ascii |= byte >= 0x80;
        }
    }
    std::string cleaned;
    if (tab_or_newline) {
        cleaned.reserve(input.size());
        for (char c : input)
            if (c != '\t' && c != '\n' && c != '\r')
                cleaned.push_back(c);
        input = cleaned;
    }
    std::string repaired;
    if (non_ascii && !is_valid_utf8(input)) {
        repaired.reserve(input.size() + 8);
        append_utf8_repaired(input, repaired);
        input = repaired;
    }

    detail::UrlParser parser(input, base);
    if (!parser.run())
        return fail(std::string(kInvalidAddress));
    return parser.take();
}

Result<Url> parse_url(std::string_view input, std::string_view base) {
    TRY_ASSIGN(const Url base_url, parse_url(base));
    return parse_url(input, &base_url);
}

}  // namespace ombrelune
