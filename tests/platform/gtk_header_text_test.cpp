// The GTK port's header text, which the carried pages' answers are built from; no window needed.

#include <gtest/gtest.h>

#include "platform/gtk_logic/header_text.h"

namespace ombrelune::platform::gtk {
namespace {

TEST(HeaderText, SplitsIntoFieldsInOrder) {
    struct Case {
        const char* text;
        std::vector<HeaderField> fields;
    };
    const Case kCases[] = {
        {"", {}},
        {"Content-Type: text/html", {{"Content-Type", "text/html"}}},
        {"A: 1\r\nB:2\r\nA:   3 ", {{"A", "1"}, {"B", "2"}, {"A", "3 "}}},
        // A value keeps its own colons; a line without one is no field.
        {"Content-Security-Policy: default-src 'self'; img-src data: blob:\r\nbroken\r\nX: ",
         {{"Content-Security-Policy", "default-src 'self'; img-src data: blob:"}, {"X", ""}}},
        {"\r\n\r\nA: 1\r\n", {{"A", "1"}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_header_text(c.text), c.fields);
    }
    EXPECT_TRUE(same_header_name("content-TYPE", "Content-Type"));
    EXPECT_FALSE(same_header_name("Content-Typ", "Content-Type"));
    EXPECT_FALSE(same_header_name("Content_Type", "Content-Type"));
}

}  // namespace
}  // namespace ombrelune::platform::gtk
