/*
 * Pins down the JSON reader, writer and value type through their exact results. Reader tests parse
 * short texts and check either the typed value or the full error message with its line and column.
 * Writer tests compare the output character by character and parse it again, so that both
 * directions have to agree. Several checks follow pointers into a parsed value, which must stay
 * alive while they are used.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace ombrelune::json {
namespace {

TEST(JsonReader, AcceptsOneValueWithWhiteSpace) {
    auto value = parse(" \t\r\n{\"a\": [1, -2, 3.5, true, false, null, \"x\"], \"b\": {}}\n");
    ASSERT_TRUE(value) << value.error().message();
    // A reference into value, not a copy, so value has to stay in scope while the elements are
    // checked.
    const Array& a = *value->find("a")->as_array();
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(a[0].as_u64(), 1u);
    EXPECT_EQ(a[1].as_number()->signed_value, -2);
    EXPECT_EQ(a[2].as_double(), 3.5);
    EXPECT_EQ(a[3].as_bool(), true);
    EXPECT_TRUE(a[5].is_null());
    EXPECT_EQ(*a[6].as_string(), "x");
    EXPECT_TRUE(value->find("b")->is_object());
    // A missing key gives a null pointer, which callers must test before following it.
    EXPECT_EQ(value->find("c"), nullptr);
}

// Lines and columns count from 1, except that empty input reports column 0. The column is that of
// the offending character: in "{} x" it is the x at 4. On the second line of the "tru" case it is
// 11, the line break found where the e should be. A number out of range is reported at its start
// instead.
TEST(JsonReader, RefusesWithLineAndColumn) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const Case kCases[] = {
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"trailing text", "{} x", "trailing characters at line 1 column 4"},
        {"two values", "1 2", "trailing characters at line 1 column 3"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"second line", "{\n  \"a\": tru\n}", "expected value at line 2 column 11"},
        {"unterminated object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"bare key", "{a:1}", "key must be a string at line 1 column 2"},
        {"trailing comma", "[1,]", "expected value at line 1 column 4"},
        {"leading zero", "01", "invalid number at line 1 column 2"},
        {"bare fraction", "1.", "EOF while parsing a value at line 1 column 2"},
        {"raw control character", "\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"invalid UTF-8", "\"\xC3\x28\"", "invalid UTF-8 at line 1 column 2"},
        {"overlong UTF-8", "\"\xC0\xAF\"", "invalid UTF-8 at line 1 column 2"},
        {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid UTF-8 at line 1 column 2"},
        {"lone surrogate escape", "\"\\ud800\"",
         "lone leading surrogate in hex escape at line 1 column 8"},
        {"bad escape", "\"\\x\"", "invalid escape at line 1 column 3"},
        {"huge number", "1e400", "number out of range at line 1 column 1"},
        {"single quotes", "'a'", "expected value at line 1 column 1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto value = parse(c.text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().message(), c.error);
    }
}

// The kind follows from the spelling and the range, not from the value alone: 1.0 and 1e3 are
// floats although they are whole. 18446744073709551615 is the largest unsigned 64-bit value, so
// one more turns into a float, and so does one less than the smallest signed 64-bit value.
TEST(JsonReader, TellsUnsignedIntegersApart) {
    struct Case {
        const char* text;
        NumberKind kind;
        // Empty for the signed and float kinds, even for -0 and 1.0, whose values would fit.
        std::optional<std::uint64_t> u64;
    };
    const Case kCases[] = {
        {"0", NumberKind::Unsigned, 0},
        {"18446744073709551615", NumberKind::Unsigned, 18446744073709551615u},
        {"18446744073709551616", NumberKind::Float, std::nullopt},
        {"1.0", NumberKind::Float, std::nullopt},
        {"1e3", NumberKind::Float, std::nullopt},
        {"-1", NumberKind::Signed, std::nullopt},
        {"-0", NumberKind::Signed, std::nullopt},
        {"-9223372036854775809", NumberKind::Float, std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        auto value = parse(c.text);
        ASSERT_TRUE(value) << value.error().message();
        EXPECT_EQ(value->as_number()->kind, c.kind);
        EXPECT_EQ(value->as_u64(), c.u64);
    }
    // Too small a number becomes zero, whereas too large a one, such as 1e400, is an error.
    EXPECT_EQ(parse("1e-400")->as_double(), 0.0);
}

// The reader keeps repeated keys, so the object has three members and find returns the first "a",
// which is 1. A caller that wants to refuse duplicates has to ask first_duplicate_key.
TEST(JsonReader, KeepsDuplicateKeysForTheCaller) {
    auto value = parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->as_object()->size(), 3u);
    EXPECT_EQ(value->find("a")->as_u64(), 1u);
    EXPECT_EQ(first_duplicate_key(*value->as_object()), "a");
    // The second "a" belongs to the nested object; keys are compared within one object, not across
    // levels.
    EXPECT_EQ(first_duplicate_key(*parse(R"({"a":1,"b":{"a":2}})")->as_object()), std::nullopt);

    Object many;
    for (int i = 0; i < 20; ++i)
        many.push_back({"k" + std::to_string(i), Value(i)});
    EXPECT_EQ(first_duplicate_key(many), std::nullopt);
    // push_back appends without looking for the key, which is how the duplicate gets in.
    many.push_back({"k7", Value()});
    EXPECT_EQ(first_duplicate_key(many), "k7");
}

TEST(JsonReader, DecodesEscapesAndLimitsDepth) {
    auto value = parse(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value->as_string(), "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");

    std::string deep(200, '[');
    deep += std::string(200, ']');
    // Column 129 is the 129th bracket, so the default limit admits 128 levels. The limit is
    // inclusive, as the next check shows with 200 levels under a limit of 200.
    EXPECT_EQ(parse(deep).error().message(), "recursion limit exceeded at line 1 column 129");
    EXPECT_TRUE(parse(deep, ParseLimits{.max_depth = 200}));
}

// A whole float keeps its ".0", or it would be read back as an integer. 0.1 + 0.2 needs all 17
// digits to return to the same double.
TEST(JsonWriter, FloatsAndEscapes) {
    struct FloatCase {
        double value;
        const char* text;
    };
    const FloatCase kFloats[] = {
        {1.0, "1.0"},   {0.8, "0.8"},    {1.25, "1.25"}, {0.1 + 0.2, "0.30000000000000004"},
        {-2.0, "-2.0"}, {1e21, "1e+21"}, {0.0, "0.0"},
    };
    for (const auto& c : kFloats) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_double(c.value), c.text);
        EXPECT_EQ(parse(c.text)->as_double(), c.value);
    }

    struct QuoteCase {
        std::string text;
        const char* quoted;
    };
    const QuoteCase kQuotes[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"/ é 😀", "\"/ é 😀\""},
    };
    for (const auto& c : kQuotes) {
        SCOPED_TRACE(c.quoted);
        // Quotes, backslashes and characters below 0x20 are escaped; 0x7f, the slash and non-ASCII
        // text pass through unchanged.
        EXPECT_EQ(quote(c.text), c.quoted);
        EXPECT_EQ(*parse(c.quoted)->as_string(), c.text);
    }
}

TEST(JsonWriter, CompactAndPretty) {
    Value record = Value::object();
    // Members are written in the order in which they were set.
    record.set("mode", "windowed").set("size", "1366 x 768").set("zoom", 1.0);
    record.set("list", Value::array().push(1).push(Value::array()).push(Value::object()));
    EXPECT_EQ(serialize(record),
              R"({"mode":"windowed","size":"1366 x 768","zoom":1.0,"list":[1,[],{}]})");
    // Pretty style indents by two spaces a level but keeps empty arrays and objects on one line.
    EXPECT_EQ(serialize(record, Style::Pretty),
              "{\n  \"mode\": \"windowed\",\n  \"size\": \"1366 x 768\",\n  \"zoom\": 1.0,\n"
              "  \"list\": [\n    1,\n    [],\n    {}\n  ]\n}");
    EXPECT_EQ(*parse(serialize(record, Style::Pretty)), record);
}

TEST(JsonValue, CopiesAreIndependent) {
    Value a = Value::object();
    a.set("x", 1);
    Value b = a;
    // Adding to the copy must leave the original with its single member.
    b.set("y", 2);
    EXPECT_EQ(a.as_object()->size(), 1u);
    EXPECT_EQ(b.as_object()->size(), 2u);
}

}  // namespace
}  // namespace ombrelune::json
