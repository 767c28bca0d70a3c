#pragma once

// ombrelune-pack feed: the release feed (latest.json) made from the files of a release, after
// checking each one exactly as the desktop programs will: its minisign signature with the
// program's own verifier against the release public key, the version its trusted comment
// names, and its kind of installer. A feed that a program would refuse is never written.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrelune::pack {

// One program of the release: the feed key, the address players download it from, and the
// file itself, whose signature is the file's name with ".minisig" appended.
struct FeedPlatform {
    std::string key;
    std::string url;
    std::filesystem::path file;
};

struct FeedRequest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;    // RFC 3339; the time of the run when absent
    std::filesystem::path public_key_file;  // the release signer's minisign public key file
    std::vector<FeedPlatform> platforms;
};

struct FeedResult {
    std::string document;               // latest.json, when no problem was found
    std::string version;                // the offered version in standard form, likewise
    std::vector<std::string> problems;  // one line each, "what: why"
};

// Checks every platform and makes the feed. Reads the files; writes nothing. Any thread.
FeedResult make_feed(const FeedRequest& request);

// `ombrelune-pack feed ARGUMENTS...` (the arguments after "feed"): parses them, makes the feed
// and writes it; the exit code of the tool (0 written, 1 problems listed, 2 wrong command line
// or output not written).
int feed_command(const std::vector<std::string>& arguments);

}  // namespace ombrelune::pack
