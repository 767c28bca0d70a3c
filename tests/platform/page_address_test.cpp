#include "platform/gtk_logic/page_address.h"

#include <gtest/gtest.h>

namespace ombrelune::platform::gtk {
namespace {

// Port and letter case make no difference, but a dot after the host does, and so does https. The
// custom scheme form is not counted as the http form.
TEST(GtkPageAddress, TheHttpFormOfTheLocalOriginIsNeverThePortsOwn) {
    struct Case {
        const char* address;
        bool http_form;
    };
    static constexpr Case kCases[] = {
        {"http://ombrelune.localhost/x.html", true},
        {"http://ombrelune.localhost", true},
        {"http://ombrelune.localhost:8080/index.html", true},
        {"HTTP://OMBRELUNE.LocalHost/index.html", true},
        {"http://ombrelune.localhost.:80/", false},  // another host, which the rules refuse
        {"ombrelune://localhost/index.html", false},
        {"https://ombrelune.localhost/index.html", false},
        {"http://evil.localhost/", false},
        {"not an address", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_http_asset_address(c.address), c.http_form);
    }
}

// The sender's address is given back only if it equals the shown one and is not the http form of
// the local origin; otherwise the result is empty.
TEST(GtkPageAddress, OnlyTheShownDocumentServedByTheShellIsVouchedFor) {
    struct Case {
        const char* name;
        const char* sender;
        const char* shown;
        const char* vouched;
    };
    // In the two "leaving" cases the shown address has already moved on from the sender's. The
    // second stays on one origin, so whole addresses have to be compared, not just origins.
    static constexpr Case kCases[] = {
        {"carried page", "ombrelune://localhost/index.html", "ombrelune://localhost/index.html",
         "ombrelune://localhost/index.html"},
        {"site page", "https://127.0.0.1:18443/app/", "https://127.0.0.1:18443/app/",
         "https://127.0.0.1:18443/app/"},
        {"leaving for a carried page", "https://127.0.0.1:18443/app/",
         "ombrelune://localhost/index.html", ""},
        {"leaving within the site", "https://127.0.0.1:18443/app/",
         "https://127.0.0.1:18443/e2e/hang", ""},
        {"http form of the local origin", "http://ombrelune.localhost/x.html",
         "http://ombrelune.localhost/x.html", ""},
        {"no sender address", "", "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vouched_page_address(c.sender, c.shown), c.vouched);
    }
}

}  // namespace
}  // namespace ombrelune::platform::gtk
