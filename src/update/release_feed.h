#pragma once

// The release feed: the JSON document the game site serves at "/app/update/latest.json" to
// offer a newer shell, and the choice of the installer this build takes from it.
//
//   {"version": "1.2.0", "notes": "...", "pub_date": "2024-05-01T12:00:00Z",
//    "platforms": {"windows-x86_64": {"url": "https://...", "signature": "<base64>"}}}
//
// `name` stands in for `version` when `version` is absent; leading "v" characters of the
// version are dropped. Instead of `platforms` a feed may carry one top-level `url` and
// `signature`. Other keys are ignored.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"
#include "update/semantic_version.h"

namespace ombrelune::update {

// Where one installer is and the minisign signature file that belongs to it, as base64 text.
struct ReleaseTarget {
    std::string url;
    std::string signature;

    friend bool operator==(const ReleaseTarget&, const ReleaseTarget&) = default;
};

struct ReleaseFeed {
    SemanticVersion version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // checked to be an RFC 3339 date-time
    // The `platforms` object: each target key with its entry, when the entry is an object whose
    // `url` and `signature` are both strings (other entries are kept as nothing). Absent when
    // the feed has no `platforms`.
    std::optional<std::vector<std::pair<std::string, std::optional<ReleaseTarget>>>> platforms;
    // The single-target form: top-level `url` and `signature`, each when present.
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// Feeds are small; anything larger is refused before it is parsed.
inline constexpr std::size_t kMaxReleaseFeedSize = 1024 * 1024;

// The keys this build looks for in `platforms`, in order: the Windows x86-64 installer
// program first, then the plain Windows x86-64 target.
inline constexpr std::array<std::string_view, 2> kReleaseTargetKeys = {"windows-x86_64-nsis",
                                                                       "windows-x86_64"};
// The key the Linux desktop program's Debian package is published under.
inline constexpr std::array<std::string_view, 1> kDebianReleaseTargetKeys = {"linux-x86_64-deb"};

// The keys a program installed as `kind` looks for, in order.
std::span<const std::string_view> release_target_keys(platform::PackageKind kind);

// Reads a feed. Fails with the JSON reader's text (naming line and column) when the body is
// not JSON, and with a text naming the key when the document is not a release feed: not an
// object, no version, a version that is not a semantic version, a member of the wrong type,
// a key read here given twice, a `pub_date` that is not an RFC 3339 date-time. Any thread.
Result<ReleaseFeed> parse_release_feed(std::string_view body);

// The installer a program installed as `kind` takes from the feed: the first of its
// release_target_keys present in `platforms` with both members, or the top-level `url` and
// `signature` when the feed has no `platforms`. Fails with a text naming the keys tried when
// none matches (and for a Debian package when its key is given twice), or when the
// single-target form lacks a member; and when the chosen address is not an https address,
// since installers are never fetched over plain text. Any thread.
Result<ReleaseTarget> select_release_target(
    const ReleaseFeed& feed, platform::PackageKind kind = platform::PackageKind::WindowsInstaller);

// True for an RFC 3339 date-time ("2024-05-01T12:00:00Z", "2024-05-01t12:00:00.5+02:00";
// a space may stand for the "T" as RFC 3339 section 5.6 allows). Checks field ranges and the
// day against the month and leap years. Any thread.
bool is_rfc3339_date_time(std::string_view text);

}  // namespace ombrelune::update
