#pragma once

// Semantic versions (semver.org 2.0.0): parsing, precedence and the standard text form.
// The release feed offers a version and the shell compares it with its own; only a strictly
// greater one is an update.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrelune::update {

class SemanticVersion {
  public:
    // Parses "MAJOR.MINOR.PATCH[-PRE-RELEASE][+BUILD]" exactly as semver.org 2.0.0 writes it:
    // numbers without leading zeros and within 64 bits, identifiers of [0-9A-Za-z-] that are
    // never empty, numeric pre-release identifiers without leading zeros. Nothing else is
    // accepted (no leading "v", no white space). Fails with a text that quotes the input and
    // names the fault. Any thread may call it.
    static Result<SemanticVersion> parse(std::string_view text);

    std::uint64_t major() const { return m_major; }
    std::uint64_t minor() const { return m_minor; }
    std::uint64_t patch() const { return m_patch; }
    const std::vector<std::string>& pre_release() const { return m_pre_release; }
    const std::vector<std::string>& build() const { return m_build; }

    // The standard text form, "1.2.0-beta.1+abc".
    std::string to_string() const;

    // Precedence: major, minor and patch numerically, then pre-release identifiers one by one
    // (numeric ones numerically and below alphanumeric ones, alphanumeric ones by ASCII order,
    // a shorter list below a longer one it begins), a version without pre-release above any
    // with one. Build metadata takes no part, so two versions that differ only in it compare
    // equivalent.
    friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
    // Same precedence, so "1.0.0+a" == "1.0.0+b".
    friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
        return (a <=> b) == 0;
    }

  private:
    std::uint64_t m_major = 0;
    std::uint64_t m_minor = 0;
    std::uint64_t m_patch = 0;
    std::vector<std::string> m_pre_release;
    std::vector<std::string> m_build;
};

}  // namespace ombrelune::update
