#include "update/semantic_version.h"

#include <algorithm>
#include <charconv>

namespace ombrelune::update {

namespace {

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

tl::unexpected<Error> invalid(std::string_view text, std::string_view why) {
    return fail("invalid semantic version \"" + std::string(text) + "\": " + std::string(why));
}

Result<std::uint64_t> parse_number(std::string_view whole, std::string_view part,
                                   std::string_view name) {
    if (!is_digits(part))
        return invalid(whole, std::string(name) + " is not a number");
    if (part.size() > 1 && part.front() == '0')
        return invalid(whole, std::string(name) + " has a leading zero");
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size())
        return invalid(whole, std::string(name) + " is too large");
    return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view whole, std::string_view part,
                                                   bool pre_release) {
    std::vector<std::string> identifiers;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = part.find('.', start);
        std::string_view identifier = part.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (identifier.empty())
            return invalid(whole, "empty identifier");
        if (!std::all_of(identifier.begin(), identifier.end(), is_identifier_character))
            return invalid(whole,
                           "invalid character in identifier \"" + std::string(identifier) + "\"");
        if (pre_release && is_digits(identifier) && identifier.size() > 1 &&
            identifier.front() == '0')
            return invalid(
                whole, "numeric identifier \"" + std::string(identifier) + "\" has a leading zero");
        identifiers.emplace_back(identifier);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return identifiers;
}

// Numeric identifiers have no leading zeros, so the longer one is the greater and equal lengths
// compare as text; this holds for numbers of any size.
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    bool a_numeric = is_digits(a);
    bool b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        if (a.size() != b.size())
            return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

void append_identifiers(std::string& out, char separator,
                        const std::vector<std::string>& identifiers) {
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
        out += i == 0 ? separator : '.';
        out += identifiers[i];
    }
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    std::string_view rest = text;
    std::string_view build;
    if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        if (build.empty())
            return invalid(text, "empty build metadata");
    }
    std::string_view pre_release;
    bool has_pre_release = false;
    if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        pre_release = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_pre_release = true;
        if (pre_release.empty())
            return invalid(text, "empty pre-release");
    }

    std::size_t first_dot = rest.find('.');
    std::size_t second_dot =
        first_dot == std::string_view::npos ? first_dot : rest.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos)
        return invalid(text, "expected major.minor.patch");

    SemanticVersion version;
    TRY_ASSIGN(version.m_major, parse_number(text, rest.substr(0, first_dot), "major"));
    TRY_ASSIGN(version.m_minor,
               parse_number(text, rest.substr(first_dot + 1, second_dot - first_dot - 1), "minor"));
    TRY_ASSIGN(version.m_patch, parse_number(text, rest.substr(second_dot + 1), "patch"));
    if (has_pre_release) {
        TRY_ASSIGN(version.m_pre_release, parse_identifiers(text, pre_release, true));
    }
    if (!build.empty()) {
        TRY_ASSIGN(version.m_build, parse_identifiers(text, build, false));
    }
    return version;
}

std::string SemanticVersion::to_string() const {
    std::string out =
        std::to_string(m_major) + '.' + std::to_string(m_minor) + '.' + std::to_string(m_patch);
    append_identifiers(out, '-', m_pre_release);
    append_identifiers(out, '+', m_build);
    return out;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto order = a.m_major <=> b.m_major; order != 0)
        return order;
    if (auto order = a.m_minor <=> b.m_minor; order != 0)
        return order;
    if (auto order = a.m_patch <=> b.m_patch; order != 0)
        return order;
    // A release ranks above every pre-release of the same version.
    if (a.m_pre_release.empty() && b.m_pre_release.empty())
        return std::strong_ordering::equal;
    if (a.m_pre_release.empty())
        return std::strong_ordering::greater;
    if (b.m_pre_release.empty())
        return std::strong_ordering::less;
    std::size_t common = std::min(a.m_pre_release.size(), b.m_pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto order = compare_identifiers(a.m_pre_release[i], b.m_pre_release[i]); order != 0)
            return order;
    }
    return a.m_pre_release.size() <=> b.m_pre_release.size();
}

}  // namespace ombrelune::update
