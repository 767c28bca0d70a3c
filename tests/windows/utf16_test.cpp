/*
 * Checks the conversions between UTF-8 and UTF-16 against tables of literal bytes and code units,
 * so the expected values are spelled out rather than computed. Well-formed text must survive both
 * directions. Ill-formed text is tried in one direction only, because U+FFFD takes the place of
 * the bad input and the original can't be recovered from it. The last test puts the wide-string
 * forms through similar text, since wchar_t on Windows is a UTF-16 unit.
 */
#include "base/utf16.h"

#include <gtest/gtest.h>

namespace ombrelune {
namespace {

TEST(Utf16, ConvertsWellFormedTextBothWays) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    };
    const Case kCases[] = {
        {"empty", "", u""},
        {"ascii", "rundll32 url.dll", u"rundll32 url.dll"},
        {"two-byte", "a\xC3\xA7\xC3\xA3o", u"a\u00E7\u00E3o"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"last before surrogates", "\xED\x9F\xBF", u"\uD7FF"},
        {"astral, a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"nul inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
        EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
    }
}

TEST(Utf16, ReplacesEachMaximalIllFormedUtf8SubpartOnce) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    };
    // E2 82 is a valid beginning of a three-byte form, so both bytes together become one U+FFFD
    // and the z survives. After E0 the second byte must be A0 to BF, so in E0 80 AF no two bytes
    // belong together and each is replaced alone, giving three.
    const Case kCases[] = {
        {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
        {"overlong two-byte lead", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated three-byte, then text", "\xE2\x82z", u"\uFFFDz"},
        {"truncated four-byte at the end", "a\xF0\x9F\x98", u"a\uFFFD"},
        {"invalid lead bytes", "\xF5\xFF", u"\uFFFD\uFFFD"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
    }
}

TEST(Utf16, ReplacesUnpairedSurrogates) {
    struct Case {
        const char* name;
        std::u16string utf16;
        std::string utf8;
    };
    // In the last case D800 is followed by another high surrogate, so it alone is replaced. D83D
    // must not be swallowed with it, as it still pairs with DE00 to give F0 9F 98 80.
    const Case kCases[] = {
        {"high surrogate then text", u"\xD800x", "\xEF\xBF\xBDx"},
        {"high surrogate at the end", u"x\xDBFF", "x\xEF\xBF\xBD"},
        {"low surrogate alone", u"\xDC00", "\xEF\xBF\xBD"},
        {"pair in the wrong order", u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two high surrogates, then a low", u"\xD800\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
    }
}

TEST(Utf16, WideFormsMatchUtf16) {
    EXPECT_EQ(to_wide("a\xC3\xA7\xF0\x9F\x98\x80"), L"a\u00E7\xD83D\xDE00");
    EXPECT_EQ(from_wide(L"a\u00E7\xD83D\xDE00"), "a\xC3\xA7\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace ombrelune
