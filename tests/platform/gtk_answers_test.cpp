// The GTK port's answers that need no window: the files scheme, header text, and what it passes
// on from the site.

#include <gtest/gtest.h>

#include "fixtures/https_server.h"
#include "platform/gtk/files_requests.h"
#include "platform/gtk/header_text.h"
#include "platform/gtk/site_answer.h"
#include "platform/gtk/web_extension_protocol.h"

namespace ombrelune::platform::gtk {
namespace {

// Each pair is checked in both directions, so the two functions have to undo each other exactly:
// only the scheme word changes, while port, path, query and fragment come through untouched.
TEST(FilesScheme, AddressesMapBothWays) {
    struct Case {
        const char* address;
        const char* mapped;
    };
    static constexpr Case kCases[] = {
        {"https://127.0.0.1:18443/img/a.png", "ombrelune-files://127.0.0.1:18443/img/a.png"},
        {"https://127.0.0.1:18443/src/game.js?v=demo-1#x",
         "ombrelune-files://127.0.0.1:18443/src/game.js?v=demo-1#x"},
        {"https://127.0.0.1:18443/", "ombrelune-files://127.0.0.1:18443/"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(to_files_address(c.address), c.mapped);
        EXPECT_EQ(from_files_address(c.mapped), c.address);
    }
    // None of these has a files form: no slash after the authority, http instead of https, an
    // empty host, and an address already under the files scheme. The first differs from the last
    // mapped case by its final slash alone.
    for (const char* unmapped : {"https://127.0.0.1:18443", "http://127.0.0.1:18443/img/a.png",
                                 "https:///img/a.png", "ombrelune-files://h/a.png"}) {
        SCOPED_TRACE(unmapped);
        EXPECT_FALSE(to_files_address(unmapped));
    }
    // The way back is as strict. The scheme has to match as a whole word, so both the shorter
    // "ombrelune" and the longer "ombrelune-filesx" are refused, as is an address that is already
    // https.
    for (const char* foreign :
         {"ombrelune-files://127.0.0.1:18443", "ombrelune-files:///a.png",
          "ombrelune://127.0.0.1:18443/img/a.png", "ombrelune-filesx://127.0.0.1:18443/img/a.png",
          "https://127.0.0.1:18443/img/a.png"}) {
        SCOPED_TRACE(foreign);
        EXPECT_FALSE(from_files_address(foreign));
    }
}

// Only the site's own addresses are ever answered or fetched: a page may name any host under the
// files scheme, and the program must not fetch it.
TEST(FilesScheme, AnswersFromTheFiltersOrFetchesFromTheSite) {
    RequestFilters filters;
    filters.add("https://127.0.0.1:18443/*", [](const WebRequest& request) {
        return request.address.ends_with("/a.png")
                   ? std::optional<WebResponse>(WebResponse{200, "OK", "", std::string("png")})
                   : std::nullopt;
    });
    struct Case {
        const char* method;
        const char* address;
        int status;                // 0: fetched from the site
        const char* site_address;  // what is fetched then, or when the answer's check fails
    };
    static constexpr Case kCases[] = {
        {"GET", "ombrelune-files://127.0.0.1:18443/a.png", 200, "https://127.0.0.1:18443/a.png"},
        {nullptr, "ombrelune-files://127.0.0.1:18443/x/a.png", 200,
         "https://127.0.0.1:18443/x/a.png"},
        {"GET", "ombrelune-files://127.0.0.1:18443/b.png?v=1", 0,
         "https://127.0.0.1:18443/b.png?v=1"},
        {"POST", "ombrelune-files://127.0.0.1:18443/a.png", 405, ""},
        {"GET", "ombrelune-files://evil.example/a.png", 404, ""},
        {"GET", "ombrelune-files://127.0.0.1:184430/b.png", 404, ""},
        {"GET", "ombrelune-files://127.0.0.1:18443.evil.example/b.png", 404, ""},
        {"GET", "ombrelune-files://127.0.0.1:18443", 404, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.address);
        const FilesAnswer answer = answer_files_request(filters, c.method, c.address);
        EXPECT_EQ(answer.response ? answer.response->status : 0, c.status);
        EXPECT_EQ(answer.site_address, c.site_address);
        EXPECT_EQ(answer.site_origin, *c.site_address ? "https://127.0.0.1:18443" : "");
    }
}

// Fields keep their order and their repeats: the third case yields A twice. Spaces after the colon
// are dropped and may be missing, as in "B:2", but the trailing space of "3 " stays. Blank lines
// give no field, while a name with nothing after its colon gives an empty value.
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
    // Names compare without regard to letter case but over their full length, so a name one letter
    // short does not match, nor does an underscore in place of the hyphen.
    EXPECT_TRUE(same_header_name("content-TYPE", "Content-Type"));
    EXPECT_FALSE(same_header_name("Content-Typ", "Content-Type"));
    EXPECT_FALSE(same_header_name("Content_Type", "Content-Type"));
}

TEST(SiteAnswer, PassesOnTheSitesAnswerReadableUnderTheFilesScheme) {
    constexpr std::string_view kOrigin = "https://127.0.0.1:18443";
    HttpTextResponse fetched;
    fetched.head.status = 200;
    fetched.head.reason = "OK";
    // The fetched Content-Length says 999 while the body has 6 bytes, so the 6 expected below can
    // only be counted from the body. Set-Cookie and ETag must not reach the page. Kept names
    // retain their spelling, here the lower-case content-type.
    fetched.head.headers = {{"content-type", "image/svg+xml"},    {"Set-Cookie", "a=1"},
                            {"Cache-Control", "max-age=60"},      {"Content-Length", "999"},
                            {"Last-Modified", "Mon, 1 Jan 2024"}, {"ETag", "\"x\""}};
    fetched.body = "<svg/>";
    auto answer = site_answer(fetched, kOrigin);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->reason, "OK");
    // Only what describes the body, its real length, and the origin that may read it.
    EXPECT_EQ(
        answer->headers,
        "content-type: image/svg+xml\r\nCache-Control: max-age=60\r\nLast-Modified: Mon, 1 "
        "Jan 2024\r\nContent-Length: 6\r\nAccess-Control-Allow-Origin: https://127.0.0.1:18443");
    EXPECT_EQ(std::get<std::string>(answer->body), "<svg/>");

    // An error status from the site is still an answer: the page gets 404 with its reason, an
    // empty body and the header that lets the origin read it. The longer message is not passed on.
    HttpError missing;
    missing.kind = HttpErrorKind::Status;
    missing.status = 404;
    missing.reason = "Not Found";
    missing.message = "status 404 Not Found";
    answer = site_answer(tl::unexpected(missing), kOrigin);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->reason, "Not Found");
    EXPECT_EQ(answer->headers, "Access-Control-Allow-Origin: https://127.0.0.1:18443");
    EXPECT_EQ(std::get<std::string>(answer->body), "");

    // Without a connection there is no status to give the page, so the result is an error that
    // carries the message unchanged.
    HttpError refused;
    refused.kind = HttpErrorKind::Connection;
    refused.message = "Could not connect to server";
    answer = site_answer(tl::unexpected(refused), kOrigin);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Could not connect to server");
}

// The site's redirects are followed while they stay on its origin; one to another origin (here
// the same server under its other name, as an intranet page would be) is not, so its body never
// reaches the page under the site's CORS header.
TEST(SiteAnswer, FollowsOnlyRedirectsThatStayOnTheSitesOrigin) {
    fixtures::HttpsServer server;
    const std::string other = "https://localhost:" + std::to_string(server.port());
    server.reply("/secret", {.body = "intranet page"});
    server.reply("/img/a.png", {.body = "the image"});
    server.reply("/moved", {.status = 302, .headers = {{"Location", "/img/a.png"}}});
    server.reply("/away", {.status = 302, .headers = {{"Location", other + "/secret"}}});
    server.reply("/via", {.status = 307, .headers = {{"Location", "/away"}}});
    server.reply("/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
    HttpClient client({.extra_ca_file = server.ca_file(), .follow_redirects = false});

    struct Case {
        const char* path;
        const char* body;  // "" for a failed fetch
    };
    const Case kCases[] = {
        {"/moved", "the image"},
        {"/away", ""},
        {"/via", ""},
        {"/loop", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        auto answer = fetch_site_answer(client, server.url(c.path), server.origin(), {});
        if (*c.body) {
            ASSERT_TRUE(answer) << answer.error().message();
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(std::get<std::string>(answer->body), c.body);
        } else {
            EXPECT_FALSE(answer);
        }
    }
    EXPECT_TRUE(server.requests_for("/secret").empty());
}

}  // namespace
}  // namespace ombrelune::platform::gtk
