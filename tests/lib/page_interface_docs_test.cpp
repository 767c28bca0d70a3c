// The web team's documents of the page interface (docs/page-api.md and its typings,
// docs/ombrelune.d.ts) name the commands of the shell's command table, and the same events: a
// command added to the table and not to a document, or the other way round, fails here by name.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "lib/commands.h"

namespace ombrelune {
namespace {

namespace fs = std::filesystem;

using Names = std::set<std::string>;

constexpr const char* kPageApi = "docs/page-api.md";
constexpr const char* kTypings = "docs/ombrelune.d.ts";

std::string read_doc(const char* name) {
    auto text = read_file(fs::path(OMBRELUNE_SOURCE_DIR) / name, 1 << 20);
    EXPECT_TRUE(text) << name << ": " << (text ? "" : text.error().message());
    return text ? *text : std::string();
}

// The lines of `text` from the first that begins with `start` up to (not including) the first
// after it for which `ends` holds; empty when no line begins with `start`.
template <typename EndsAt>
std::vector<std::string> lines_from(const std::string& text, std::string_view start, EndsAt ends) {
    std::vector<std::string> lines;
    bool inside = false;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (!inside) {
            inside = line.starts_with(start);
            if (inside)
                lines.push_back(std::move(line));
        } else if (ends(line)) {
            break;
        } else {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// What `pattern`'s first group matches in each of `lines`.
Names matches(const std::vector<std::string>& lines, const std::regex& pattern) {
    Names names;
    for (const std::string& line : lines) {
        for (std::sregex_iterator it(line.begin(), line.end(), pattern), end; it != end; ++it)
            names.insert((*it)[1].str());
    }
    return names;
}

// The commands of page-api.md: the first cells of its table that begins "| Command |".
Names page_api_commands(const std::string& text) {
    const auto table = lines_from(text, "| Command |",
                                  [](const std::string& line) { return !line.starts_with("|"); });
    return matches(table, std::regex("^\\| `([^`]+)` \\|"));
}

// The events page-api.md shows a page listening to: `listen("name", ...)`.
Names page_api_events(const std::string& text) {
    return matches({text}, std::regex("\\blisten\\(\"([^\"]+)\""));
}

// The members of `export interface NAME {` in the typings, one per line up to its closing "}".
Names typings_members(const std::string& text, std::string_view interface) {
    const auto body = lines_from(text, "export interface " + std::string(interface) + " {",
                                 [](const std::string& line) { return line.starts_with("}"); });
    if (body.empty())
        return {};
    return matches({body.begin() + 1, body.end()},
                   std::regex("^\\s+\"?([A-Za-z0-9_:/-]+)\"?\\??:"));
}

// Fails, naming each, for the names `expected` (from `source`) has and `document` lacks, and the
// other way round.
void expect_same_names(const Names& expected, const char* source, const Names& listed,
                       const char* document) {
    ASSERT_FALSE(listed.empty()) << document << " lists none: has its form changed?";
    for (const std::string& name : expected)
        EXPECT_TRUE(listed.contains(name))
            << document << " lacks \"" << name << "\", which " << source << " has";
    for (const std::string& name : listed)
        EXPECT_TRUE(expected.contains(name))
            << document << " lists \"" << name << "\", which " << source << " does not have";
}

TEST(PageInterfaceDocs, NameEveryCommandOfTheCommandTableAndNoOther) {
    const auto names = shell_command_table().names();
    const Names table(names.begin(), names.end());
    expect_same_names(table, "the command table", page_api_commands(read_doc(kPageApi)), kPageApi);
    expect_same_names(table, "the command table", typings_members(read_doc(kTypings), "Commands"),
                      kTypings);
}

TEST(PageInterfaceDocs, NameTheSameEvents) {
    expect_same_names(typings_members(read_doc(kTypings), "Events"), kTypings,
                      page_api_events(read_doc(kPageApi)), kPageApi);
}

TEST(PageInterfaceDocs, ReadTheNamesTheWayTheDocumentsWriteThem) {
    const std::string page_api =
        "Commands:\n\n| Command | Arguments | Result |\n|---|---|---|\n"
        "| `app_info` | – | `{version, os}` |\n| `patch_limit` | `mb`: integer | `null` |\n\n"
        "| Situation | Rejection text |\n| `other_table` | x |\n"
        "```js\nshell.event.listen(\"game-patch\", (e) => {});\nevent.listen(\"a:b/c\", f)\n```\n";
    EXPECT_EQ(page_api_commands(page_api), (Names{"app_info", "patch_limit"}));
    EXPECT_EQ(page_api_events(page_api), (Names{"a:b/c", "game-patch"}));

    const std::string typings =
        "export interface Settings {\n  zoom: number;\n}\n"
        "export interface Commands {\n  app_info: { args: {}; result: AppInfo };\n"
        "  patch_start: { args: { repair?: boolean | null }; result: null };\n"
        "  \"plugin:x\"?: { args: {}; result: null };\n}\n"
        "export interface Events {\n  \"game-patch\": PatchStatus;\n}\n";
    EXPECT_EQ(typings_members(typings, "Commands"), (Names{"app_info", "patch_start", "plugin:x"}));
    EXPECT_EQ(typings_members(typings, "Events"), (Names{"game-patch"}));
    EXPECT_EQ(typings_members(typings, "Missing"), Names{});
}

}  // namespace
}  // namespace ombrelune
