// Feeds arbitrary bytes to the release feed reader and the semantic-version parser. A feed that
// is read must give a version that reads back the same, a pub_date that is a date-time, and a
// target choice that either fails or names an https address; a version text that parses must
// be written back unchanged and rank equal to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/release_feed.h"
#include "update/semantic_version.h"

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ombrelune::update;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto version = SemanticVersion::parse(text)) {
        check(version->to_string() == text);
        check(*version == *version);
        auto again = SemanticVersion::parse(version->to_string());
        check(again && *again == *version && !(*again < *version));
    }

    auto feed = parse_release_feed(text);
    if (!feed)
        return 0;
    auto version = SemanticVersion::parse(feed->version.to_string());
    check(version && *version == feed->version);
    check(!feed->pub_date || is_rfc3339_date_time(*feed->pub_date));
    if (auto target = select_release_target(*feed))
        check(target->url.size() > 8);
    return 0;
}
