// The self-update as a page sees it, through the headless driver as a separate process: the
// commands' answers, a failed install that leaves the shell running, and a successful one that
// starts the installer and ends the process with exit code 0.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "driver_process.h"
#include "fixtures/https_server.h"
#include "fixtures/temp_dir.h"
#include "minisign_tool.h"

namespace ombrelune {
namespace {

using testing::DriverProcess;
using update::testing::MinisignTool;

constexpr const char* kFeed = "/app/update/latest.json";
// The length 6 is given because the header bytes hold zeros: built from the bare literal, the
// string would stop after three bytes. The whole program is 6 + 4096 = 4102 bytes.
const std::string kProgram = std::string("MZ\x90\x00\x03\x00", 6) + std::string(4096, 'i');

class HeadlessUpdate : public ::testing::Test {
  protected:
    HeadlessUpdate() { std::filesystem::create_directories(m_home / "tmp"); }

    // The install test calls this a second time to build the arguments it expects the installer to
    // receive, so both calls must give the same texts in the same order.
    std::vector<std::string> arguments() const {
        return {"--home",          m_home.path().string(),
                "--site-host",     "127.0.0.1",
                "--site-port",     std::to_string(m_server.port()),
                "--ca-file",       m_server.ca_file().string(),
                "--update-pubkey", MinisignTool::get().public_key_base64()};
    }

    // The signature is made over kProgram whatever is served at installer_path, so a test can
    // cause a signature failure by altering the served body alone. The version goes into the feed
    // as given, a leading v included.
    void serve_feed(const std::string& version, const std::string& installer_path) {
        m_server.reply(
            kFeed,
            {.body = json::serialize(
                 json::Value::object()
                     .set("version", version)
                     .set("pub_date", "2024-05-01T12:00:00Z")
                     .set("platforms",
                          json::Value::object().set(
                              "windows-x86_64",
                              json::Value::object()
                                  .set("signature", MinisignTool::get().sign_base64(kProgram))
                                  .set("url", m_server.url(installer_path)))))});
    }

    // Reduces a reply to one text to compare. For an ok or err reply the id is left out, and a
    // string error is given bare, without JSON quotes; a null result becomes ok:null.
    static std::string outcome(const std::optional<json::Value>& reply) {
        if (!reply)
            return "no reply";
        if (const json::Value* ok = reply->find("ok"))
            return "ok:" + json::serialize(*ok);
        if (const json::Value* err = reply->find("err"))
            return "err:" + (err->is_string() ? *err->as_string() : json::serialize(*err));
        return "other:" + json::serialize(*reply);
    }

    // Ends the server and joins its threads. Files are looked at only afterwards: the driver's
    // connections end in the server's threads, and a file descriptor they closed may be reused
    // by this thread with no synchronisation ThreadSanitizer can see (it went through the
    // driver process).
    void stop_server() { m_server_holder.reset(); }

    fixtures::TempDir m_home;
    // Built in place, so that stop_server can destroy it before the fixture ends. It must be
    // declared before m_server, which is bound to its content; after stop_server that reference
    // must not be used.
    std::optional<fixtures::HttpsServer> m_server_holder{std::in_place};
    fixtures::HttpsServer& m_server = *m_server_holder;
};

TEST_F(HeadlessUpdate, AnswersChecksAsThePageSeesThem) {
    DriverProcess driver(arguments());
    m_server.reply("/dl/setup.exe", {.body = kProgram});
    struct Case {
        const char* name;
        std::function<void()> serve;
        const char* command;
        std::string outcome;
    };
    // With nothing newer, the answer holds the shell's own version, 1.1.2, not the feed's: v1.0.9
    // gives 1.1.2 too. A 204 counts as nothing newer, a 404 as an error.
    const Case kCases[] = {
        {"same version", [&] { serve_feed("1.1.2", "/dl/setup.exe"); }, "app_update_check",
         R"(ok:{"available":false,"version":"1.1.2"})"},
        {"lower version", [&] { serve_feed("v1.0.9", "/dl/setup.exe"); }, "app_update_check",
         R"(ok:{"available":false,"version":"1.1.2"})"},
        {"higher version with a v", [&] { serve_feed("v1.2.0", "/dl/setup.exe"); },
         "app_update_check", R"(ok:{"available":true,"version":"1.2.0"})"},
        {"204", [&] { m_server.reply(kFeed, {.status = 204}); }, "app_update_check",
         R"(ok:{"available":false,"version":"1.1.2"})"},
        {"404", [&] { m_server.reply(kFeed, {.status = 404}); }, "app_update_check",
         "err:Could not fetch a valid release JSON from the remote"},
        {"not JSON", [&] { m_server.reply(kFeed, {.body = "Service Unavailable"}); },
         "app_update_check", "err:expected value at line 1 column 1"},
        {"install, nothing newer", [&] { serve_feed("1.1.2", "/dl/setup.exe"); },
         "app_update_install", "ok:null"},
        {"install, 404 feed", [&] { m_server.reply(kFeed, {.status = 404}); }, "app_update_install",
         "err:Could not fetch a valid release JSON from the remote"},
    };
    std::uint64_t id = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        c.serve();
        EXPECT_EQ(outcome(driver.call(++id, c.command)), c.outcome);
    }
    // Nothing newer was ever to be installed: no installer was downloaded.
    EXPECT_TRUE(m_server.requests_for("/dl/setup.exe").empty());
    // The end of its input makes the driver quit with exit code 0.
    driver.close_input();
    EXPECT_EQ(driver.wait(), 0);
}

TEST_F(HeadlessUpdate, AFailedInstallLeavesTheShellRunning) {
    DriverProcess driver(arguments());
    serve_feed("1.2.0", "/dl/setup.exe");
    m_server.reply("/dl/setup.exe", {.status = 403});
    EXPECT_EQ(outcome(driver.call(1, "app_update_install")),
              "err:Download request failed with status: 403 Forbidden");

    // Seven extra bytes make the body differ from the 4102 signed ones: the download succeeds and
    // the signature check fails.
    m_server.reply("/dl/setup.exe", {.body = kProgram + "altered"});
    EXPECT_EQ(outcome(driver.call(2, "app_update_install")),
              "err:The signature verification failed");

    // An answer to a later command shows that the process still runs. Just the first 14 characters
    // are compared, up to the colon after the version key, so the version itself does not matter.
    EXPECT_EQ(outcome(driver.call(3, "app_info")).substr(0, 14), "ok:{\"version\":");
    // A started installer would have been announced by an event line, so none may be among the
    // skipped lines.
    for (const json::Value& line : driver.skipped())
        EXPECT_EQ(line.find("event"), nullptr) << json::serialize(line);
    driver.close_input();
    EXPECT_EQ(driver.wait(), 0);
    stop_server();
    EXPECT_TRUE(std::filesystem::is_empty(m_home / "tmp"));
}

TEST_F(HeadlessUpdate, InstallStartsTheInstallerAndEndsTheShell) {
    DriverProcess driver(arguments());
    serve_feed("1.2.0", "/dl/Ombrelune_1.2.0_x64-setup.exe");
    m_server.reply("/dl/Ombrelune_1.2.0_x64-setup.exe", {.body = kProgram});
    // Sent without waiting, because call would look for a reply that never comes.
    driver.send(json::Value::object().set("id", 1).set("call", "app_update_install"));

    // The installer event, then the end of output: the call itself never answers.
    std::optional<json::Value> event = driver.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event->find("event")->as_string(), "installer") << json::serialize(*event);
    std::filesystem::path program = *event->find("path")->as_string();
    // The file name is fixed, not taken from the address, and the program sits in a folder of its
    // own directly below tmp.
    EXPECT_EQ(program.filename(), "ombrelune-setup.exe");
    EXPECT_EQ(program.parent_path().parent_path(), m_home / "tmp");
    // The installer gets three switches, then the shell's own arguments in their order after
    // /ARGS.
    json::Value expected_args = json::Value::array().push("/P").push("/UPDATE").push("/ARGS");
    for (const std::string& argument : arguments())
        expected_args.push(argument);
    EXPECT_EQ(json::serialize(*event->find("args")), json::serialize(expected_args));

    EXPECT_FALSE(driver.next());
    EXPECT_EQ(driver.wait(), 0);
    stop_server();
    // The path in the event is absolute, while read takes one relative to the home folder. The
    // program must still be there, whole, after the shell has ended.
    EXPECT_EQ(m_home.read(std::filesystem::relative(program, m_home.path())), kProgram);
}

}  // namespace
}  // namespace ombrelune
