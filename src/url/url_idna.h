#pragma once

// Private to the URL parser: the UTS #46 part of "domain to ASCII"
// (https://url.spec.whatwg.org/#concept-domain-to-ascii), kept apart so that the IDNA library's
// header stays inside its one adapter (url_idna.cpp).

#include <string>
#include <string_view>

namespace ombrelune::detail {

// UTS #46 ToASCII with the URL Standard's options (CheckHyphens false, CheckBidi true,
// CheckJoiners true, UseSTD3ASCIIRules false, Transitional_Processing false, VerifyDnsLength
// false) for a domain that holds at least one non-ASCII code point. `domain` must be valid
// UTF-8. Appends the ASCII result to `out` and returns true, or returns false (leaving `out`
// unchanged) where UTS #46 records an error. Thread-safe.
bool unicode_domain_to_ascii(std::string_view domain, std::string& out);

}  // namespace ombrelune::detail
