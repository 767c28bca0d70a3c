// The UTS #46 part of the URL Standard's "domain to ASCII", on top of libidn2 (the only file
// that includes its header).
//
// libidn2 implements IDNA2008 with UTS #46 mapping, which is stricter than the UTS #46
// processing the URL Standard asks for. This adapter closes the gaps that can be closed without
// Unicode tables of our own:
// - ASCII labels other than "xn--" ones are only lowercased: UTS #46 with UseSTD3ASCIIRules and
//   CheckHyphens off accepts every ASCII label, while libidn2 checks hyphens and lengths.
// - Hyphen positions (CheckHyphens off): a label that libidn2 refuses only for a hyphen at its
//   start or end or in the third and fourth place is converted with each hyphen replaced by an
//   unused ASCII digit, and the hyphens are put back into the result. Punycode copies the basic
//   code points in order and encodes the others by position alone, so the swap is exact.
// - IDNA2008's DISALLOWED and CONTEXTO rules (symbols such as U+2665 or U+2020 that UTS #46
//   accepts): such a label is converted again with libidn2's transitional processing, which
//   checks UTS #46 validity instead. That is the same result whenever the label holds no
//   deviation character (U+00DF, U+03C2, U+200C, U+200D) and nothing right-to-left, because
//   then transitional and nontransitional mapping agree and the Bidi and joiner rules do not
//   apply; other labels keep libidn2's refusal.
// - "xn--" labels are decoded here, converted back, and accepted only if that gives the same
//   label: UTS #46 requires a decoded label to be valid and in NFC.
// - ASCII symbols such as ";" or "_" (valid with UseSTD3ASCIIRules off) pass once libidn2's
//   A-label round trip, whose decoder takes only letters, digits and hyphens, is turned off.
// - Lengths are not limited (VerifyDnsLength off). libidn2 refuses labels over 63 octets, so a
//   longer label without right-to-left text is cut between two ASCII letters or digits, where
//   mapping, normalisation and the joiner rules cannot reach across; the pieces are converted
//   and decoded, and the whole label is encoded here again.
// Remaining differences come from libidn2's Unicode tables, which predate UTS #46 revision 31.

#include "url/url_idna.h"

#include <idn2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace ombrelune::detail {
namespace {

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

std::string ascii_lowercase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c | 0x20);
    return lower;
}

// Decodes valid UTF-8 (the caller guarantees it).
std::u32string decode_utf8(std::string_view text) {
    std::u32string code_points;
    for (std::size_t i = 0; i < text.size();)
        code_points.push_back(ombrelune::decode_utf8(text, i));
    return code_points;
}

// Blocks whose letters are right-to-left or map to right-to-left letters (Hebrew, Arabic,
// Syriac, Thaana, NKo, Samaritan, Mandaic, their presentation forms, and the historic scripts
// of the supplementary planes). Deliberately wide: it only decides whether a fallback is safe.
bool may_be_right_to_left(char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
           (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
           (c >= 0x1E800 && c <= 0x1EFFF);
}

bool may_hold_right_to_left(const std::u32string& code_points) {
    for (char32_t c : code_points)
        if (may_be_right_to_left(c))
            return true;
    return false;
}

bool is_deviation(char32_t c) {
    return c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D;
}

bool is_ascii_alphanumeric(char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// Punycode's parameters and its bias adaptation (RFC 3492 sections 5 and 6.1).
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kMax = 0x7FFFFFFF;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// RFC 3492 section 6.2.
bool punycode_decode(std::string_view input, std::u32string& output) {
    output.clear();
    const std::size_t delimiter = input.rfind('-');
    std::size_t in = 0;
    if (delimiter != std::string_view::npos) {
        for (std::size_t i = 0; i < delimiter; ++i) {
            if (static_cast<unsigned char>(input[i]) >= 0x80)
                return false;
            output.push_back(static_cast<unsigned char>(input[i]));
        }
        in = delimiter + 1;
    }
    std::uint32_t n = 128, i = 0, bias = 72;
    while (in < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= input.size())
                return false;
            const char c = input[in++];
            std::uint32_t digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<std::uint32_t>(c - '0') + 26;
            else if (c >= 'a' && c <= 'z')
                digit = static_cast<std::uint32_t>(c - 'a');
            else if (c >= 'A' && c <= 'Z')
                digit = static_cast<std::uint32_t>(c - 'A');
            else
                return false;
            if (digit > (kMax - i) / w)
                return false;
            i += digit * w;
            const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
            if (digit < t)
                break;
            if (w > kMax / (kBase - t))
                return false;
            w *= kBase - t;
        }
        const auto points = static_cast<std::uint32_t>(output.size() + 1);
        bias = adapt(i - old_i, points, old_i == 0);
        if (i / points > kMax - n)
            return false;
        n += i / points;
        i %= points;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF))
            return false;
        output.insert(output.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return true;
}

// RFC 3492 section 6.3.
bool punycode_encode(const std::u32string& input, std::string& output) {
    auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
    std::uint32_t basic = 0;
    for (char32_t c : input) {
        if (c < 0x80) {
            output.push_back(static_cast<char>(c));
            ++basic;
        }
    }
    if (basic > 0)
        output.push_back('-');
    std::uint32_t n = 128, delta = 0, bias = 72, handled = basic;
    while (handled < input.size()) {
        std::uint32_t next = 0x10FFFF + 1;
        for (char32_t c : input)
            if (c >= n && c < next)
                next = c;
        if (next - n > (kMax - delta) / (handled + 1))
            return false;
        delta += (next - n) * (handled + 1);
        n = next;
        for (char32_t c : input) {
            if (c < n && ++delta > kMax)
                return false;
            if (c != n)
                continue;
            std::uint32_t q = delta;
            for (std::uint32_t k = kBase;; k += kBase) {
                const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
                if (q < t)
                    break;
                output.push_back(digit(t + (q - t) % (kBase - t)));
                q = (q - t) / (kBase - t);
            }
            output.push_back(digit(q));
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return true;
}

int libidn2_to_ascii(const std::string& label, int flags, std::string& out) {
    char* converted = nullptr;
    const int rc = idn2_to_ascii_8z(label.c_str(), &converted,
                                    flags | IDN2_NFC_INPUT | IDN2_NO_ALABEL_ROUNDTRIP);
    if (rc == IDN2_OK)
        out.assign(converted);
    idn2_free(converted);
    return rc;
}

bool convert_unicode_label(const std::string& label, std::string& out, bool hyphens_handled);
bool convert_long_label(const std::string& label, std::string& out);

// CheckHyphens off: convert with every hyphen swapped for an ASCII digit the label does not
// hold, then swap back in the basic code points of the result. A digit count that does not
// match means some other character mapped to that digit; the next digit is tried then.
bool convert_with_hyphens_swapped(const std::string& label, std::string& out) {
    std::size_t hyphens = 0;
    for (char c : label)
        hyphens += c == '-';
    for (char digit = '0'; digit <= '9'; ++digit) {
        if (label.find(digit) != std::string::npos)
            continue;
        std::string swapped = label;
        for (char& c : swapped)
            if (c == '-')
                c = digit;
        std::string ascii;
        if (!convert_unicode_label(swapped, ascii, true))
            return false;
        // The basic code points: all of an ASCII result, or what precedes Punycode's last "-".
        std::size_t basic_begin = 0;
        std::size_t basic_end = ascii.size();
        if (ascii.compare(0, 4, "xn--") == 0) {
            basic_begin = 4;
            const std::size_t delimiter = ascii.rfind('-');
            basic_end = delimiter < basic_begin ? basic_begin : delimiter;
        }
        std::size_t digits = 0;
        for (std::size_t i = basic_begin; i < basic_end; ++i)
            digits += ascii[i] == digit;
        if (digits != hyphens)
            continue;
        for (std::size_t i = basic_begin; i < basic_end; ++i)
            if (ascii[i] == digit)
                ascii[i] = '-';
        out.append(ascii);
        return true;
    }
    return false;
}

bool convert_unicode_label(const std::string& label, std::string& out, bool hyphens_handled) {
    std::string ascii;
    int rc = libidn2_to_ascii(label, IDN2_NONTRANSITIONAL, ascii);
    const std::u32string code_points = decode_utf8(label);
    const bool right_to_left = may_hold_right_to_left(code_points);
    bool deviation = false;
    for (char32_t c : code_points)
        deviation = deviation || is_deviation(c);

    // IDNA2008 refusals that UTS #46 does not make: ask for UTS #46 validity alone.
    if ((rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE ||
         rc == IDN2_UNASSIGNED) &&
        !deviation && !right_to_left)
        rc = libidn2_to_ascii(label, IDN2_TRANSITIONAL, ascii);
    if (rc == IDN2_OK) {
        out.append(ascii);
        return true;
    }
    // A hyphen or a digit has the same joining type and combining class, so only the Bidi rule
    // could tell them apart.
    if ((rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND) && !hyphens_handled && !right_to_left)
        return convert_with_hyphens_swapped(label, out);
    if ((rc == IDN2_TOO_BIG_LABEL || rc == IDN2_PUNYCODE_BIG_OUTPUT || rc == IDN2_TOO_BIG_DOMAIN) &&
        !right_to_left)
        return convert_long_label(label, out);
    return false;
}

// A label libidn2 finds too long. Pieces of at most kPiece bytes, cut only between two ASCII
// letters or digits and never so that a piece starts with "xn--", are converted one by one; the
// code points they map to are joined and encoded as one label.
bool convert_long_label(const std::string& label, std::string& out) {
    constexpr std::size_t kPiece = 32;
    std::u32string mapped;
    std::size_t start = 0;
    while (start < label.size()) {
        std::size_t end = label.size();
        if (end - start > kPiece) {
            end = start + kPiece;
            while (end > start &&
                   !(is_ascii_alphanumeric(label[end - 1]) && is_ascii_alphanumeric(label[end]) &&
                     label.compare(end, 4, "xn--") != 0 && label.compare(end, 4, "XN--") != 0))
                --end;
            if (end == start)
                return false;  // nowhere to cut
        }
        const std::string piece = label.substr(start, end - start);
        std::string ascii;
        if (is_ascii(piece)) {
            ascii = ascii_lowercase(piece);
        } else if (!convert_unicode_label(piece, ascii, false)) {
            return false;
        }
        if (ascii.compare(0, 4, "xn--") == 0) {
            std::u32string decoded;
            if (!punycode_decode(std::string_view(ascii).substr(4), decoded))
                return false;
            mapped.append(decoded);
        } else {
            for (char c : ascii)
                mapped.push_back(static_cast<unsigned char>(c));
        }
        start = end;
    }
    bool all_ascii = true;
    for (char32_t c : mapped)
        all_ascii = all_ascii && c < 0x80;
    if (all_ascii) {
        for (char32_t c : mapped)
            out.push_back(static_cast<char>(c));
        return true;
    }
    std::string encoded = "xn--";
    if (!punycode_encode(mapped, encoded))
        return false;
    out.append(encoded);
    return true;
}

// An "xn--" label: valid when it decodes to a non-ASCII label that converts back to itself.
bool check_ascii_compatible_label(const std::string& label, std::string& out) {
    std::u32string decoded;
    if (!punycode_decode(std::string_view(label).substr(4), decoded))
        return false;
    bool all_ascii = true;
    for (char32_t c : decoded)
        all_ascii = all_ascii && c < 0x80;
    if (decoded.empty() || all_ascii)
        return false;
    std::string unicode;
    for (char32_t c : decoded)
        append_utf8(unicode, c);
    std::string again;
    if (!convert_unicode_label(unicode, again, false) || again != label)
        return false;
    out.append(label);
    return true;
}

bool convert_label(std::string_view label, std::string& out) {
    if (!is_ascii(label))
        return convert_unicode_label(std::string(label), out, false);
    const std::string lower = ascii_lowercase(label);
    if (lower.compare(0, 4, "xn--") == 0)
        return check_ascii_compatible_label(lower, out);
    out.append(lower);
    return true;
}

}  // namespace

bool unicode_domain_to_ascii(std::string_view domain, std::string& out) {
    // libidn2 reads C strings: a NUL would silently end the domain there.
    if (domain.find('\0') != std::string_view::npos)
        return false;
    // UTS #46 maps the ideographic and full-width full stops to "."; doing that first lets the
    // domain be split into labels here.
    std::string text;
    text.reserve(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const std::string_view rest = domain.substr(i);
        if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
            rest.starts_with("\xEF\xBD\xA1")) {
            text.push_back('.');
            i += 2;
        } else {
            text.push_back(domain[i]);
        }
    }
    std::string result;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        if (!convert_label(std::string_view(text).substr(start, dot - start), result))
            return false;
        if (dot == std::string::npos)
            break;
        result.push_back('.');
        start = dot + 1;
    }
    out.append(result);
    return true;
}

}  // namespace ombrelune::detail
