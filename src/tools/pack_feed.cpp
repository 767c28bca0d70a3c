#include "tools/pack_feed.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <span>
#include <string_view>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "update/installer_format.h"
#include "update/minisign.h"
#include "update/release_feed.h"
#include "update/semantic_version.h"
#include "update/update_signature.h"

namespace ombrelune::pack {

namespace {

using platform::PackageKind;

constexpr int kProblems = 1;
constexpr int kUsage = 2;

constexpr std::string_view kFeedUsage =
    "usage: ombrelune-pack feed --version V --public-key release.pub\n"
    "           --platform KEY URL FILE [--platform KEY URL FILE]... -o latest.json\n"
    "           [--notes TEXT] [--pub-date RFC3339]\n"
    "       (FILE.minisig is FILE's signature; KEY is windows-x86_64-nsis, windows-x86_64\n"
    "       or linux-x86_64-deb)\n";

// The kind of program that reads `key`, or nothing for a key no program reads.
std::optional<PackageKind> kind_of_key(std::string_view key) {
    for (PackageKind kind : {PackageKind::WindowsInstaller, PackageKind::DebianPackage}) {
        const std::span<const std::string_view> keys = update::release_target_keys(kind);
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            return kind;
    }
    return std::nullopt;
}

std::string last_path_segment(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    return std::string(url.substr(url.rfind('/') + 1));
}

// Every check a program makes of its download, on the file as it will be served. Returns the
// feed's `signature` value, or adds the reasons against it to `problems`.
std::optional<std::string> check_platform(const FeedPlatform& platform,
                                          const std::string& public_key_base64,
                                          const update::SemanticVersion& version,
                                          std::vector<std::string>& problems) {
    const std::string where = platform.key + ": ";
    const std::size_t before = problems.size();
    const std::optional<PackageKind> kind = kind_of_key(platform.key);
    if (!kind)
        problems.push_back(where + "no program reads this key");
    if (!platform.url.starts_with("https://"))
        problems.push_back(where + "the address must start with https://");
    else if (last_path_segment(platform.url) != platform.file.filename().string())
        problems.push_back(where + "the address names " + last_path_segment(platform.url) +
                           ", not the file " + platform.file.filename().string());

    auto bytes = read_file(platform.file, update::kMaxInstallerSize);
    if (!bytes)
        problems.push_back(where + platform.file.string() + ": " + bytes.error().message());
    std::filesystem::path signature_file = platform.file;
    signature_file += ".minisig";
    auto signature = read_file(signature_file, update::kMaxMinisignTextSize);
    if (!signature)
        problems.push_back(where + signature_file.string() + ": " + signature.error().message());
    if (!bytes || !signature || !kind)
        return std::nullopt;

    // The program's own verifier: key, signature, global signature, signed version.
    const std::string signature_base64 = encode_base64(*signature);
    if (auto verified = update::verify_update_signature(public_key_base64, signature_base64, *bytes,
                                                        version.to_string());
        !verified) {
        problems.push_back(where + verified.error().message());
    } else {
        // A signature naming no version would let the file be offered as any version.
        auto parsed = update::parse_minisign_signature(*signature);
        if (!parsed || !update::signed_version(parsed->trusted_comment))
            problems.push_back(where +
                               "the signature's trusted comment names no version "
                               "(sign with -t \"...\tversion:" +
                               version.to_string() + "\")");
    }
    if (auto installer =
            update::recognise_installer(std::move(*bytes), update::kMaxInstallerSize, *kind);
        !installer) {
        problems.push_back(where + platform.file.string() + ": " + installer.error().message() +
                           (*kind == PackageKind::DebianPackage ? " (not a Debian package)"
                                                                : " (not a Windows installer)"));
    }
    if (problems.size() != before)
        return std::nullopt;
    return signature_base64;
}

// The feed as the programs read it, each kind of program taking its own entry.
void check_as_read(const std::string& document, const FeedRequest& request,
                   std::vector<std::string>& problems) {
    auto feed = update::parse_release_feed(document);
    if (!feed) {
        problems.push_back("the feed does not read back: " + feed.error().message());
        return;
    }
    for (PackageKind kind : {PackageKind::WindowsInstaller, PackageKind::DebianPackage}) {
        const bool offered = std::any_of(
            request.platforms.begin(), request.platforms.end(),
            [&](const FeedPlatform& platform) { return kind_of_key(platform.key) == kind; });
        if (!offered)
            continue;
        if (auto target = update::select_release_target(*feed, kind); !target)
            problems.push_back("the feed does not read back: " + target.error().message());
    }
}

std::string now_rfc3339() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

int feed_usage(std::string_view why) {
    std::fprintf(stderr, "ombrelune-pack feed: %.*s\n%.*s", static_cast<int>(why.size()),
                 why.data(), static_cast<int>(kFeedUsage.size()), kFeedUsage.data());
    return kUsage;
}

}  // namespace

FeedResult make_feed(const FeedRequest& request) {
    FeedResult result;
    std::vector<std::string>& problems = result.problems;

    std::string_view version_text = request.version;
    while (version_text.starts_with('v'))
        version_text.remove_prefix(1);
    auto version = update::SemanticVersion::parse(version_text);
    if (!version)
        problems.push_back("--version: " + version.error().message());
    if (request.pub_date && !update::is_rfc3339_date_time(*request.pub_date))
        problems.push_back("--pub-date: not an RFC 3339 date-time: " + *request.pub_date);
    if (request.platforms.empty())
        problems.push_back("--platform: a feed offers at least one program");

    std::string public_key_base64;
    auto key_text = read_file(request.public_key_file, update::kMaxMinisignTextSize);
    if (!key_text) {
        problems.push_back("--public-key: " + request.public_key_file.string() + ": " +
                           key_text.error().message());
    } else if (auto key = update::parse_minisign_public_key(*key_text); !key) {
        problems.push_back("--public-key: " + request.public_key_file.string() + ": " +
                           key.error().message());
    } else {
        public_key_base64 = encode_base64(*key_text);
    }
    if (!version || public_key_base64.empty())
        return result;

    json::Value platforms = json::Value::object();
    for (std::size_t i = 0; i < request.platforms.size(); ++i) {
        const FeedPlatform& platform = request.platforms[i];
        for (std::size_t j = 0; j < i; ++j) {
            if (request.platforms[j].key == platform.key)
                problems.push_back(platform.key + ": given twice");
        }
        if (auto signature = check_platform(platform, public_key_base64, *version, problems))
            platforms.set(platform.key, json::Value::object()
                                            .set("url", platform.url)
                                            .set("signature", std::move(*signature)));
    }
    if (!problems.empty())
        return result;

    json::Value feed = json::Value::object();
    result.version = version->to_string();
    feed.set("version", result.version);
    if (request.notes)
        feed.set("notes", *request.notes);
    if (request.pub_date)
        feed.set("pub_date", *request.pub_date);
    feed.set("platforms", std::move(platforms));
    std::string document = json::serialize(feed, json::Style::Pretty) + "\n";
    check_as_read(document, request, problems);
    if (problems.empty())
        result.document = std::move(document);
    return result;
}

int feed_command(const std::vector<std::string>& arguments) {
    FeedRequest request;
    std::optional<std::string> version;
    std::optional<std::string> public_key;
    std::optional<std::string> output;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        const std::size_t values = name == "--platform" ? 3 : 1;
        if (name == "--help" || name == "-h") {
            std::fwrite(kFeedUsage.data(), 1, kFeedUsage.size(), stdout);
            return 0;
        }
        std::optional<std::string>* target = nullptr;
        if (name == "--version")
            target = &version;
        else if (name == "--public-key")
            target = &public_key;
        else if (name == "-o" || name == "--output")
            target = &output;
        else if (name == "--notes")
            target = &request.notes;
        else if (name == "--pub-date")
            target = &request.pub_date;
        else if (name != "--platform")
            return feed_usage("unknown option " + name);
        if (i + values >= arguments.size())
            return feed_usage(name + " needs " + (values == 3 ? "KEY URL FILE" : "a value"));
        const std::string& value = arguments[i + 1];
        if (target == nullptr) {
            request.platforms.push_back({value, arguments[i + 2], arguments[i + 3]});
        } else {
            if (*target)
                return feed_usage(name + " given twice");
            *target = value;
        }
        i += values;
    }
    if (!version || !public_key || !output)
        return feed_usage("a feed needs --version, --public-key and -o");
    request.version = *version;
    request.public_key_file = *public_key;
    if (!request.pub_date)
        request.pub_date = now_rfc3339();

    const FeedResult result = make_feed(request);
    for (const std::string& problem : result.problems)
        std::fprintf(stderr, "%s\n", problem.c_str());
    if (!result.problems.empty()) {
        std::fprintf(stderr, "ombrelune-pack: %zu problem(s); no feed written\n",
                     result.problems.size());
        return kProblems;
    }
    const std::filesystem::path output_file = *output;
    std::filesystem::path part = output_file;
    part += ".part";
    if (auto written = write_file_replacing(output_file, part, result.document); !written) {
        std::fprintf(stderr, "ombrelune-pack: %s: %s\n", output_file.string().c_str(),
                     written.error().message().c_str());
        return kUsage;
    }
    std::string keys;
    for (const FeedPlatform& platform : request.platforms)
        keys += (keys.empty() ? "" : ", ") + platform.key;
    std::printf("%s: version %s for %s\n", output_file.string().c_str(), result.version.c_str(),
                keys.c_str());
    return 0;
}

}  // namespace ombrelune::pack
