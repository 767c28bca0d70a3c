#include "update/release_feed.h"

#include <algorithm>

#include "base/json.h"

namespace ombrelune::update {

namespace {

// The member named `key`, or a null pointer when absent; a key given twice is refused, since
// two readers of the same feed could otherwise take different values from it.
Result<const json::Value*> find_once(const json::Object& object, std::string_view key,
                                     std::string_view where) {
    const json::Value* found = nullptr;
    for (const json::Member& member : object) {
        if (member.key != key)
            continue;
        if (found != nullptr)
            return fail("duplicate key `" + std::string(key) + "` in " + std::string(where));
        found = &member.value;
    }
    return found;
}

// An optional string member: absent and null both give nothing.
Result<std::optional<std::string>> optional_string(const json::Object& object, std::string_view key,
                                                   std::string_view where) {
    TRY_ASSIGN(const json::Value* value, find_once(object, key, where));
    if (value == nullptr || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return fail("`" + std::string(key) + "` in " + std::string(where) + " is not a string");
    return std::optional<std::string>(*value->as_string());
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// A platform entry with exactly one string `url` and one string `signature`; anything else
// is no usable target.
std::optional<ReleaseTarget> read_target(const json::Value& entry) {
    const json::Object* object = entry.as_object();
    if (object == nullptr)
        return std::nullopt;
    auto url = optional_string(*object, "url", "");
    auto signature = optional_string(*object, "signature", "");
    if (!url || !signature || !*url || !*signature)
        return std::nullopt;
    return ReleaseTarget{std::move(**url), std::move(**signature)};
}

bool starts_with_https(std::string_view url) {
    constexpr std::string_view kHttps = "https://";
    if (url.size() <= kHttps.size())
        return false;
    for (std::size_t i = 0; i < kHttps.size(); ++i) {
        char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
        if (c != kHttps[i])
            return false;
    }
    return true;
}

}  // namespace

bool is_rfc3339_date_time(std::string_view text) {
    // full-date: YYYY-MM-DD
    int year = 0, month = 0, day = 0;
    if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return false;
    if (text.size() < 11 || (text[10] != 'T' && text[10] != 't' && text[10] != ' '))
        return false;
    // partial-time: hh:mm:ss[.fraction]
    int hour = 0, minute = 0, second = 0;
    if (!digits(text, 11, 2, hour) || text.size() < 19 || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
        return false;
    if (hour > 23 || minute > 59 || second > 60)  // 60: a leap second
        return false;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        std::size_t start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        if (at == start)
            return false;
    }
    // time-offset: Z or +hh:mm / -hh:mm
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z'))
        return at + 1 == text.size();
    int offset_hour = 0, offset_minute = 0;
    if (at >= text.size() || (text[at] != '+' && text[at] != '-') ||
        !digits(text, at + 1, 2, offset_hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, offset_minute))
        return false;
    return offset_hour <= 23 && offset_minute <= 59 && at + 6 == text.size();
}

Result<ReleaseFeed> parse_release_feed(std::string_view body) {
    constexpr std::string_view kFeed = "the release feed";
    if (body.size() > kMaxReleaseFeedSize)
        return fail("the release feed is larger than " + std::to_string(kMaxReleaseFeedSize) +
                    " bytes");
    TRY_ASSIGN(json::Value document, json::parse(body));
    const json::Object* object = document.as_object();
    if (object == nullptr)
        return fail("the release feed is not a JSON object");

    ReleaseFeed feed;
    TRY_ASSIGN(std::optional<std::string> version, optional_string(*object, "version", kFeed));
    if (!version) {
        TRY_ASSIGN(version, optional_string(*object, "name", kFeed));
    }
    if (!version)
        return fail("the release feed has no `version`");
    std::string_view version_text = *version;
    while (!version_text.empty() && version_text.front() == 'v')
        version_text.remove_prefix(1);
    TRY_ASSIGN(feed.version, SemanticVersion::parse(version_text));

    TRY_ASSIGN(feed.notes, optional_string(*object, "notes", kFeed));
    TRY_ASSIGN(feed.pub_date, optional_string(*object, "pub_date", kFeed));
    if (feed.pub_date && !is_rfc3339_date_time(*feed.pub_date))
        return fail("`pub_date` in the release feed is not an RFC 3339 date-time: " +
                    json::quote(*feed.pub_date));
    TRY_ASSIGN(feed.url, optional_string(*object, "url", kFeed));
    TRY_ASSIGN(feed.signature, optional_string(*object, "signature", kFeed));

    TRY_ASSIGN(const json::Value* platforms, find_once(*object, "platforms", kFeed));
    if (platforms != nullptr && !platforms->is_null()) {
        const json::Object* entries = platforms->as_object();
        if (entries == nullptr)
            return fail("`platforms` in the release feed is not an object");
        constexpr std::string_view kPlatforms = "the `platforms` object of the release feed";
        for (std::string_view key : kReleaseTargetKeys)
            TRY(find_once(*entries, key, kPlatforms));
        feed.platforms.emplace();
        for (const json::Member& member : *entries)
            feed.platforms->emplace_back(member.key, read_target(member.value));
    }
    return feed;
}

std::span<const std::string_view> release_target_keys(platform::PackageKind kind) {
    if (kind == platform::PackageKind::DebianPackage)
        return kDebianReleaseTargetKeys;
    return kReleaseTargetKeys;
}

Result<ReleaseTarget> select_release_target(const ReleaseFeed& feed, platform::PackageKind kind) {
    const std::span<const std::string_view> keys = release_target_keys(kind);
    std::optional<ReleaseTarget> chosen;
    if (feed.platforms) {
        // The reader refuses a Windows key given twice; the other keys are checked here, so
        // that a Windows build keeps reading feeds exactly as before.
        if (kind != platform::PackageKind::WindowsInstaller) {
            for (std::string_view key : keys) {
                if (std::ranges::count(*feed.platforms, key, [](const auto& entry) {
                        return std::string_view(entry.first);
                    }) > 1)
                    return fail("the key \"" + std::string(key) +
                                "\" appears twice in the `platforms` object of the release feed");
            }
        }
        for (std::string_view key : keys) {
            for (const auto& [name, target] : *feed.platforms) {
                if (name == key && target) {
                    chosen = target;
                    break;
                }
            }
            if (chosen)
                break;
        }
        if (!chosen) {
            std::string tried;
            for (std::string_view key : keys)
                tried += (tried.empty() ? "\"" : ", \"") + std::string(key) + "\"";
            return fail("none of the target keys " + tried +
                        " was found in the `platforms` object of the release feed");
        }
    } else {
        if (!feed.url || !feed.signature)
            return fail(
                "the release feed has neither a `platforms` object nor a top-level `url` and "
                "`signature`");
        chosen = ReleaseTarget{*feed.url, *feed.signature};
    }
    if (!starts_with_https(chosen->url))
        return fail("the installer address in the release feed is not an https address: " +
                    chosen->url);
    return *chosen;
}

}  // namespace ombrelune::update
