#include "url/url.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace ombrelune {
namespace {

constexpr const char* kUrlTestData = OMBRELUNE_TEST_DATA_DIR "/wpt/urltestdata.json";
constexpr const char* kToAsciiData = OMBRELUNE_TEST_DATA_DIR "/wpt/toascii.json";

// Conformance cases this parser fails, each with the reason. Keyed by input (and base, after a
// tab). The conformance tests fail when this list and the actual failures differ either way.
struct KnownFailure {
    const char* key;
    const char* reason;
};

const KnownFailure kUrlTestDataFailures[] = {
    {"", ""},  // none
};

// All come from libidn2's Unicode tables, which predate UTS #46 revision 31 (Unicode 15.1):
// that revision made these characters mapped or ignored where older tables disallow them or map
// them differently.
const KnownFailure kToAsciiFailures[] = {
    {"look\u180Eout.net", "libidn2 disallows U+180E; UTS #46 rev. 31 ignores it"},
    {"look\u206Bout.net", "libidn2 disallows U+206B; UTS #46 rev. 31 ignores it"},
    {"\u04C0.com", "libidn2 disallows U+04C0; UTS #46 rev. 31 maps it to U+04CF"},
    {"\u2183.com", "libidn2 disallows U+2183; UTS #46 rev. 31 maps it to U+2184"},
    {"\U0002F868.com", "libidn2 disallows U+2F868; UTS #46 rev. 31 maps it to U+36FC"},
    {"\u1E9E.com", "libidn2 maps U+1E9E to \"ss\"; UTS #46 rev. 31 maps it to U+00DF"},
    {"\u1E9E.foo.com", "libidn2 maps U+1E9E to \"ss\"; UTS #46 rev. 31 maps it to U+00DF"},
};

std::string url_fields(const Url& url) {
    return "href=" + url.href() + " origin=" + url.origin() +
           " protocol=" + std::string(url.protocol()) + " username=" + std::string(url.username()) +
           " password=" + std::string(url.password()) +
           " host=" + std::string(url.host_with_port()) +
           " hostname=" + std::string(url.hostname()) + " port=" + std::string(url.port_text()) +
           " pathname=" + std::string(url.pathname()) + " search=" + std::string(url.search()) +
           " hash=" + std::string(url.hash());
}

struct ConformanceRun {
    int passed = 0;
    int total = 0;
    std::map<std::string, std::string> failures;  // key -> what differed
};

void check_known_failures(const ConformanceRun& run, const KnownFailure* known, std::size_t count,
                          const char* name, int minimum_percent) {
    std::map<std::string, std::string> expected;
    for (std::size_t i = 0; i < count; ++i)
        if (*known[i].key)
            expected[known[i].key] = known[i].reason;
    for (const auto& [key, detail] : run.failures)
        EXPECT_TRUE(expected.count(key))
            << name << ": unexpected failure: " << key << "\n  " << detail;
    for (const auto& [key, reason] : expected)
        EXPECT_TRUE(run.failures.count(key))
            << name << ": now passes, drop it from the list: " << key;
    std::cout << name << ": " << run.passed << " of " << run.total << " pass ("
              << (100.0 * run.passed / run.total) << "%)\n";
    EXPECT_GE(run.passed * 100, run.total * minimum_percent) << name;
}

TEST(UrlConformance, UrlTestData) {
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    ASSERT_EQ(parser.load(kUrlTestData).get(document), simdjson::SUCCESS) << kUrlTestData;
    ConformanceRun run;
    for (simdjson::dom::element entry : document.get_array()) {
        simdjson::dom::object test;
        if (entry.get(test) != simdjson::SUCCESS)
            continue;  // a comment
        const std::string input(test["input"].get_string().value());
        std::string key = input;
        std::optional<Result<Url>> parsed;
        std::string_view base;
        if (test["base"].get(base) == simdjson::SUCCESS) {
            key += "\t" + std::string(base);
            parsed = parse_url(input, base);
        } else {
            parsed = parse_url(input);
        }
        ++run.total;
        bool expect_failure = false;
        if (test["failure"].get(expect_failure) != simdjson::SUCCESS)
            expect_failure = false;
        std::string detail;
        if (expect_failure) {
            if (*parsed)
                detail = "parsed, expected failure: " + url_fields(**parsed);
        } else if (!*parsed) {
            detail = "failed to parse";
        } else {
            const Url& url = **parsed;
            const std::pair<const char*, std::string> fields[] = {
                {"href", url.href()},
                {"origin", url.origin()},
                {"protocol", std::string(url.protocol())},
                {"username", std::string(url.username())},
                {"password", std::string(url.password())},
                {"host", std::string(url.host_with_port())},
                {"hostname", std::string(url.hostname())},
                {"port", std::string(url.port_text())},
                {"pathname", std::string(url.pathname())},
                {"search", std::string(url.search())},
                {"hash", std::string(url.hash())},
            };
            for (const auto& [name, actual] : fields) {
                std::string_view expected;
                if (test[name].get(expected) != simdjson::SUCCESS)
                    continue;  // origin is optional
                if (actual != expected)
                    detail += std::string(name) + ": got \"" + actual + "\" want \"" +
                              std::string(expected) + "\"; ";
            }
        }
        if (detail.empty())
            ++run.passed;
        else
            run.failures[key] = detail;
    }
    EXPECT_EQ(run.total, 891);
    check_known_failures(run, kUrlTestDataFailures, std::size(kUrlTestDataFailures),
                         "urltestdata.json", 99);
}

// As the standard's own test does: the input is the host of "https://" + input + "/x".
TEST(UrlConformance, ToAscii) {
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    ASSERT_EQ(parser.load(kToAsciiData).get(document), simdjson::SUCCESS) << kToAsciiData;
    ConformanceRun run;
    for (simdjson::dom::element entry : document.get_array()) {
        simdjson::dom::object test;
        if (entry.get(test) != simdjson::SUCCESS)
            continue;
        const std::string input(test["input"].get_string().value());
        ++run.total;
        const auto parsed = parse_url("https://" + input + "/x");
        std::string_view output;
        std::string detail;
        if (test["output"].get(output) != simdjson::SUCCESS) {
            if (parsed)
                detail = "parsed, expected failure: host " + std::string(parsed->host());
        } else if (!parsed) {
            detail = "failed, expected " + std::string(output);
        } else if (parsed->host() != output || parsed->host_with_port() != output ||
                   parsed->pathname() != "/x") {
            detail =
                "host \"" + std::string(parsed->host()) + "\", expected " + std::string(output);
        }
        if (detail.empty())
            ++run.passed;
        else
            run.failures[input] = detail;
    }
    // The IDNA cases are few and every failure is a listed libidn2 difference, so the share
    // is lower here; with urltestdata.json the two files pass 971 of 978 (99.3%).
    check_known_failures(run, kToAsciiFailures, std::size(kToAsciiFailures), "toascii.json", 90);
}

// The hosts the shell's navigation and link decisions are made on: the parser must find the host
// a browser would open, however the address is written.
TEST(Url, HostsTheShellDecidesOn) {
    struct Case {
        const char* input;
        const char* host;
        const char* href;
    };
    const Case kCases[] = {
        {"HTTPS://Discord.GG/x", "discord.gg", "https://discord.gg/x"},
        // A backslash ends the authority of a special URL: the "@" and what follows are path.
        {"https://ombrelune.com.br\\@evil.example/", "ombrelune.com.br",
         "https://ombrelune.com.br/@evil.example/"},
        {"https://evil.example\\@ombrelune.com.br/", "evil.example",
         "https://evil.example/@ombrelune.com.br/"},
        // Before the last "@" are credentials, never the host.
        {"https://ombrelune.com.br@evil.example/", "evil.example",
         "https://ombrelune.com.br@evil.example/"},
        {"https://ombrelune.com.br:x@y@evil.example/", "evil.example",
         "https://ombrelune.com.br:x%40y@evil.example/"},
        {"https://ombrelune.com.br%2F@evil.example/", "evil.example",
         "https://ombrelune.com.br%2F@evil.example/"},
        {"https://ombrelune.com.br./app/", "ombrelune.com.br.", "https://ombrelune.com.br./app/"},
        {"https://%6Fmbrelune%2Ecom.br/", "ombrelune.com.br", "https://ombrelune.com.br/"},
        {"https://0x7F.1/", "127.0.0.1", "https://127.0.0.1/"},
        {"https://0177.0.0.1/", "127.0.0.1", "https://127.0.0.1/"},
        {"https://2130706433/", "127.0.0.1", "https://127.0.0.1/"},
        {"https://[0:0::1]:443/", "[::1]", "https://[::1]/"},
        {"https://b\u00FCcher.de/", "xn--bcher-kva.de", "https://xn--bcher-kva.de/"},
        // Full-width letters and ideographic full stops map to ASCII.
        {"https://\uFF4F\uFF4D\uFF42\uFF52\uFF45\uFF4C\uFF55\uFF4E\uFF45\u3002com\u3002br/",
         "ombrelune.com.br", "https://ombrelune.com.br/"},
        {" https://ombrelune.\t\ncom.br/app/ \n", "ombrelune.com.br",
         "https://ombrelune.com.br/app/"},
        {"https:ombrelune.com.br", "ombrelune.com.br", "https://ombrelune.com.br/"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->href(), c.href);
    }
}

// Where libidn2 alone would refuse what UTS #46 with the URL Standard's options accepts.
// Expected hosts as another implementation of the standard gives them.
TEST(Url, InternationalHostsBeyondLibidn2Defaults) {
    struct Case {
        const char* input;
        const char* host;
    };
    const Case kCases[] = {
        {"https://\u4F60\u597D\u4F60;\u597D/", "xn--;-376aa964hca"},  // ASCII symbol, no STD3
        {"https://-\u00DF.x/", "xn----qfa.x"},                        // leading hyphen
        {"https://\u24B6-\u00FC/", "xn--a--yka"},  // "--" in the third and fourth places
        {"https://a_b.\u00FC/", "a_b.xn--tda"},
        {"https://\u2665.net/", "xn--g6h.net"},     // a symbol IDNA2008 disallows
        {"https://fa\u00DF.de/", "xn--fa-hia.de"},  // nontransitional: U+00DF is kept
        // Over 63 octets: VerifyDnsLength is off.
        {"https://1234567890\u00E41234567890123456789012345678901234567890123456/",
         "xn--12345678901234567890123456789012345678901234567890123456-fxe"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->host(), c.host);
    }
}

TEST(Url, RefusesWhatIsNoUrl) {
    using namespace std::string_view_literals;
    const std::string_view kInputs[] = {
        "",
        "ombrelune.com.br",  // a bare host has no scheme
        "https://",
        "https://exa mple.com/",
        "https://a%2Fb/",  // a decoded "/" in a host
        "https://a%zz/",   // a "%" that decodes to nothing is forbidden
        "https://a:65536/",
        "https://a:8x/",
        "https://[::1/",
        "https://[::1::2]/",
        "https://1.2.3.256/",  // ends in a number, so it must be an IPv4 address
        "https://user@/",
        "https://xn--a.\u00DF/",  // invalid Punycode beside a non-ASCII label
        "https://\xFF.com/",      // invalid UTF-8 reads as U+FFFD, which no host may hold
        "https://\0\x17"
        "a\u00DF.example/"sv,  // a NUL must not cut an international host short
        "https://a%00\u00DF.example/",
        "sc://a b/",
        "sc://[/",
    };
    for (const std::string_view input : kInputs) {
        SCOPED_TRACE(input);
        const auto url = parse_url(input);
        ASSERT_FALSE(url) << url->href();
        EXPECT_EQ(url.error().message(), "endereço inválido");
    }
    EXPECT_FALSE(parse_url("a", "no base"));  // a base that does not parse fails the parse
    EXPECT_TRUE(parse_url("a", "https://x/"));
}

TEST(Url, Components) {
    struct Case {
        const char* input;
        const char* scheme;
        const char* username;
        const char* password;
        HostKind host_kind;
        const char* host;
        int port;  // -1: none
        const char* path;
        bool opaque_path;
        const char* query;  // nullptr: null
        const char* fragment;
        const char* origin;
    };
    const Case kCases[] = {
        {"https://u:p@Example.com:8443/a/./b/../c?q=1#f", "https", "u", "p", HostKind::Domain,
         "example.com", 8443, "/a/c", false, "q=1", "f", "https://example.com:8443"},
        {"https://example.com:443", "https", "", "", HostKind::Domain, "example.com", -1, "/",
         false, nullptr, nullptr, "https://example.com"},
        {"http://:p@h/?#", "http", "", "p", HostKind::Domain, "h", -1, "/", false, "", "",
         "http://h"},
        {"ws://10.0.0.1:80/", "ws", "", "", HostKind::Ipv4, "10.0.0.1", -1, "/", false, nullptr,
         nullptr, "ws://10.0.0.1"},
        {"http://[1:0:0:2::3:0]:81", "http", "", "", HostKind::Ipv6, "[1::2:0:0:3:0]", 81, "/",
         false, nullptr, nullptr, "http://[1::2:0:0:3:0]:81"},
        {"mailto:Someone@Example.com?subject=x", "mailto", "", "", HostKind::None, "", -1,
         "Someone@Example.com", true, "subject=x", nullptr, "null"},
        {"file:///C|/Users/../x", "file", "", "", HostKind::Empty, "", -1, "/C:/x", false, nullptr,
         nullptr, "null"},
        {"file://LocalHost/x", "file", "", "", HostKind::Empty, "", -1, "/x", false, nullptr,
         nullptr, "null"},
        {"sc://H%41st:1/p", "sc", "", "", HostKind::Opaque, "H%41st", 1, "/p", false, nullptr,
         nullptr, "null"},
        {"sc://", "sc", "", "", HostKind::Empty, "", -1, "", false, nullptr, nullptr, "null"},
        {"sc:/.//p", "sc", "", "", HostKind::None, "", -1, "//p", false, nullptr, nullptr, "null"},
        {"blob:https://a.example:443/x", "blob", "", "", HostKind::None, "", -1,
         "https://a.example:443/x", true, nullptr, nullptr, "https://a.example"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->username(), c.username);
        EXPECT_EQ(url->password(), c.password);
        EXPECT_EQ(url->host_kind(), c.host_kind);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port < 0 ? std::nullopt : std::optional<std::uint16_t>(c.port));
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->has_opaque_path(), c.opaque_path);
        EXPECT_EQ(url->query(), c.query ? std::optional<std::string_view>(c.query) : std::nullopt);
        EXPECT_EQ(url->fragment(),
                  c.fragment ? std::optional<std::string_view>(c.fragment) : std::nullopt);
        EXPECT_EQ(url->origin(), c.origin);
    }
}

// The standard's idempotence: parsing a URL's serialisation gives the same URL. Checked over
// every URL the conformance data produces, and each used as a base for a relative reference.
TEST(Url, SerialisationParsesToItself) {
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    ASSERT_EQ(parser.load(kUrlTestData).get(document), simdjson::SUCCESS);
    int checked = 0;
    for (simdjson::dom::element entry : document.get_array()) {
        std::string_view href;
        if (entry["href"].get(href) != simdjson::SUCCESS)
            continue;
        SCOPED_TRACE(href);
        const auto url = parse_url(href);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href(), href);
        const auto relative = parse_url("./x/../y?z", &*url);
        if (relative) {
            const auto again = parse_url(relative->href());
            ASSERT_TRUE(again) << relative->href();
            EXPECT_EQ(again->href(), relative->href());
        }
        ++checked;
    }
    EXPECT_GT(checked, 600);
}

TEST(Url, InvalidUtf8ReadsAsReplacementCharacter) {
    const auto url = parse_url("https://x/a\xC3(\xF0\x9F\x98?\xE2\x82\xAC#\xED\xA0\x80");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "https://x/a%EF%BF%BD(%EF%BF%BD?%E2%82%AC#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
}

}  // namespace
}  // namespace ombrelune
