/*
 * Checks how command arguments are decoded by key and how commands are registered and looked up.
 * The argument cases share one loop: a row's JSON text is parsed, wrapped in Arguments with the
 * command name, read by the getter its letter picks, and flattened to one string, so values and
 * error texts are compared alike. The other tests look at registration alone and run no handler:
 * one fills a small table itself, the other holds the shell's table against the list of known
 * names.
 */
#include "lib/command_table.h"

#include <gtest/gtest.h>

#include "lib/commands.h"

namespace ombrelune {
namespace {

// Text that does not parse fails the test without stopping it: a default value is returned, so the
// remaining rows still run.
json::Value parse_args(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

// What a getter produced, as one comparable text: "ok:<json>" or "err:<text>".
template <typename T>
std::string outcome(const Result<T>& result) {
    if (!result)
        return "err:" + result.error().message();
    // Optional results need two dereferences, one for the Result and one for the optional. The
    // choice is made at compile time because `**result` would not compile for a plain integer or
    // string.
    if constexpr (std::is_same_v<T, std::optional<bool>> ||
                  std::is_same_v<T, std::optional<std::uint64_t>>) {
        // An empty optional becomes "ok:none", without quotes, so it cannot be confused with a
        // serialized value.
        return *result ? "ok:" + json::serialize(json::Value(**result)) : std::string("ok:none");
    } else {
        return "ok:" + json::serialize(json::Value(*result));
    }
}

TEST(Arguments, DecodesByNameWithTheBridgeTexts) {
    struct Case {
        const char* command;
        const char* args;
        const char* key;
        char getter;  // s string, u unsigned, b optional boolean, o optional unsigned
        const char* expected;
    };
    // A required key tells absence from null, with a different error for each, while an optional
    // one reads both as none. Keys match by exact case, so "URL" does not supply "url".
    // 18446744073709551616 is one more than 64 unsigned bits can hold, and is therefore reported
    // as a floating point number.
    const Case kCases[] = {
        {"open_external", R"({"url":"https://a.example/"})", "url", 's',
         R"(ok:"https://a.example/")"},
        {"open_external", R"({})", "url", 's',
         "err:invalid args `url` for command `open_external`: command open_external missing "
         "required key url"},
        {"open_external", R"({"URL":"x"})", "url", 's',
         "err:invalid args `url` for command `open_external`: command open_external missing "
         "required key url"},
        {"open_external", R"({"url":null})", "url", 's',
         "err:invalid args `url` for command `open_external`: invalid type: null, expected a "
         "string"},
        {"patch_limit", R"({"mb":10,"other":[1]})", "mb", 'u', "ok:10"},
        {"patch_limit", R"({"mb":"10"})", "mb", 'u',
         "err:invalid args `mb` for command `patch_limit`: invalid type: string \"10\", expected "
         "an unsigned 64-bit integer"},
        {"patch_limit", R"({"mb":-1})", "mb", 'u',
         "err:invalid args `mb` for command `patch_limit`: invalid type: integer `-1`, expected "
         "an unsigned 64-bit integer"},
        {"patch_limit", R"({"mb":1.5})", "mb", 'u',
         "err:invalid args `mb` for command `patch_limit`: invalid type: floating point `1.5`, "
         "expected an unsigned 64-bit integer"},
        {"patch_limit", R"({"mb":18446744073709551616})", "mb", 'u',
         "err:invalid args `mb` for command `patch_limit`: invalid type: floating point "
         "`18446744073709551616.0`, expected an unsigned 64-bit integer"},
        {"patch_start", R"({})", "repair", 'b', "ok:none"},
        {"patch_start", R"({"repair":null})", "repair", 'b', "ok:none"},
        {"patch_start", R"({"repair":true})", "repair", 'b', "ok:true"},
        {"patch_start", R"({"repair":"yes"})", "repair", 'b',
         "err:invalid args `repair` for command `patch_start`: invalid type: string \"yes\", "
         "expected a boolean"},
        {"patch_start", R"({"repair":{}})", "repair", 'b',
         "err:invalid args `repair` for command `patch_start`: invalid type: map, expected a "
         "boolean"},
        {"x", R"({"n":[]})", "n", 'o',
         "err:invalid args `n` for command `x`: invalid type: sequence, expected an unsigned "
         "64-bit integer"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        json::Value args = parse_args(c.args);
        Arguments arguments(c.command, args);
        std::string got;
        // A letter with no case here leaves `got` empty, which fails the row, since every expected
        // text starts with "ok:" or "err:".
        switch (c.getter) {
            case 's':
                got = outcome(arguments.string(c.key));
                break;
            case 'u':
                got = outcome(arguments.unsigned_integer(c.key));
                break;
            case 'b':
                got = outcome(arguments.optional_boolean(c.key));
                break;
            case 'o':
                got = outcome(arguments.optional_unsigned_integer(c.key));
                break;
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(CommandTable, NamesAreExactAndTakenOnce) {
    CommandTable table;
    auto answer = [](json::Value value) {
        return
            [value](CommandContext&, const json::Value&) -> Result<json::Value> { return value; };
    };
    EXPECT_TRUE(table.add("patch_start", RunsOn::Background, answer(1)));
    // The refused entry differs in its thread, so the `runs_on` check below shows that the first
    // registration was kept.
    EXPECT_FALSE(table.add("patch_start", RunsOn::Main, answer(2)));
    ASSERT_NE(table.find("patch_start"), nullptr);
    EXPECT_EQ(table.find("patch_start")->runs_on, RunsOn::Background);
    EXPECT_EQ(table.find("Patch_Start"), nullptr);
    EXPECT_EQ(table.find("patch_start "), nullptr);
    EXPECT_EQ(table.names(), std::vector<std::string>{"patch_start"});
}

TEST(CommandTable, ShellTableHoldsOnlyKnownCommandNames) {
    CommandTable table = shell_command_table();
    std::vector<std::string> known(std::begin(kShellCommandNames), std::end(kShellCommandNames));
    // This goes one way only: a known name that has no entry in the table passes.
    for (const std::string& name : table.names()) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::find(known.begin(), known.end(), name), known.end());
    }
    // The loop above would also pass on an empty table; these lookups rule that out.
    EXPECT_NE(table.find("app_info"), nullptr);
    EXPECT_NE(table.find("toggle_fullscreen"), nullptr);
}

}  // namespace
}  // namespace ombrelune
