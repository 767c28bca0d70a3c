// The headless driver as a black box: a child process fed JSON lines.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "crypto/sha256.h"
#include "fixtures/child_process.h"
#include "fixtures/temp_dir.h"

namespace ombrelune {
namespace {

// Guards against a hung child only; no assertion depends on timing.
constexpr std::chrono::seconds kPatience{60};

std::filesystem::path make_temp_home() {
    return fixtures::make_unique_folder("driver");
}

class Driver {
  public:
    explicit Driver(std::vector<std::string> arguments)
        : m_child(OMBRELUNE_HEADLESS_PATH, arguments) {}

    void send(std::string_view line) { ASSERT_TRUE(m_child.write(std::string(line) + "\n")); }

    // The next line of output; nothing at the end of output.
    std::optional<std::string> read_line() { return m_child.read_line(kPatience); }

    // Sends a request and returns the next line, the reply.
    std::string ask(std::string_view line) {
        send(line);
        return read_line().value_or("<no reply>");
    }

    void close_input() { m_child.close_input(); }

    // Waits for the process and returns its exit code (-1 when it did not exit normally).
    int wait() { return m_child.wait(); }

  private:
    fixtures::ChildProcess m_child;
};

class HeadlessDriver : public ::testing::Test {
  protected:
    void SetUp() override { m_home = make_temp_home(); }
    void TearDown() override { std::filesystem::remove_all(m_home); }

    std::vector<std::string> arguments() {
        return {"--home", m_home.string(), "--site-host", "127.0.0.1", "--site-port", "8443"};
    }

    std::filesystem::path m_home;
};

TEST_F(HeadlessDriver, RunsTheShellThroughTheProtocol) {
    Driver driver(arguments());
    const std::string entry = "http://ombrelune.localhost/index.html";
    auto info = json::parse(driver.ask(R"({"id":1,"call":"app_info"})"));
    ASSERT_TRUE(info);
    EXPECT_EQ(*info->find("id"), json::Value(1));
    ASSERT_TRUE(info->find("ok"));
    EXPECT_EQ(*info->find("ok")->find("version"), json::Value("1.1.2"));

    EXPECT_EQ(driver.ask(R"({"id":2,"query":"window"})"),
              R"({"id":2,"ok":{"visible":true,"focused":true,"minimized":false,"maximized":false,)"
              R"("fullscreen":false,"width":1366,"height":768,"x":277,"y":156,"zoom":1.0,)"
              R"("page":")" +
                  entry + R"("}})");

    // Calls as another page, window or without the key.
    EXPECT_EQ(driver.ask(R"({"id":3,"call":"get_settings","page":"https://outro.example/"})"),
              R"({"id":3,"err":"Command get_settings not allowed by ACL"})");
    EXPECT_EQ(driver.ask(R"({"id":4,"call":"app_info","window":"other"})"),
              R"({"id":4,"err":"Command app_info not allowed by ACL"})");
    EXPECT_EQ(driver.ask(R"({"id":5,"call":"app_info","key":false})"),
              R"({"id":5,"err":"invalid call key"})");
    EXPECT_EQ(driver.ask(R"({"id":6,"call":"toggle_fullscreen","args":{}})"),
              R"({"id":6,"ok":true})");

    // Navigation: the game site on its port is allowed and becomes the page; others are not.
    EXPECT_EQ(driver.ask(R"({"id":7,"navigate":"https://outro.example/"})"),
              R"({"id":7,"allowed":false})");
    EXPECT_EQ(driver.ask(R"({"id":8,"navigate":"https://127.0.0.1:8443/app/"})"),
              R"({"id":8,"allowed":true})");
    auto state = json::parse(driver.ask(R"({"id":9,"query":"window"})"));
    ASSERT_TRUE(state && state->find("ok"));
    EXPECT_EQ(*state->find("ok")->find("page"), json::Value("https://127.0.0.1:8443/app/"));
    EXPECT_EQ(*state->find("ok")->find("fullscreen"), json::Value(true));
    // The launcher page is the site context: it may call the shell's commands.
    EXPECT_EQ(driver.ask(R"({"id":10,"call":"toggle_fullscreen"})"), R"({"id":10,"ok":false})");

    // A request to the game site with nothing installed goes to the network.
    EXPECT_EQ(
        driver.ask(R"({"id":11,"request":{"method":"GET","url":"https://127.0.0.1:8443/a.png"}})"),
        R"({"id":11,"local":false})");

    // Lines that are not requests get an error and the driver goes on.
    EXPECT_EQ(driver.ask("[1,2]"), R"({"error":"expected a JSON object"})");
    auto broken = json::parse(driver.ask("{\"id\":"));
    ASSERT_TRUE(broken && broken->find("error"));
    EXPECT_EQ(driver.ask(R"({"id":12,"frobnicate":true})"),
              R"({"id":12,"error":"unknown request"})");

    EXPECT_EQ(driver.ask(R"({"id":13,"close":true})"), R"({"id":13,"ok":null})");
    EXPECT_EQ(driver.read_line(), std::nullopt);
    EXPECT_EQ(driver.wait(), 0);
}

TEST_F(HeadlessDriver, EndOfInputEndsWithCodeZero) {
    Driver driver(arguments());
    driver.send(R"({"id":1,"call":"app_info"})");
    driver.close_input();
    auto reply = driver.read_line();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(R"("id":1,"ok")"), std::string::npos);
    EXPECT_EQ(driver.read_line(), std::nullopt);
    EXPECT_EQ(driver.wait(), 0);
}

TEST_F(HeadlessDriver, SecondCopyWakesTheFirstAndExits) {
    Driver first(arguments());
    EXPECT_EQ(first.ask(R"({"id":1,"call":"plugin:window|minimize"})"), R"({"id":1,"ok":null})");

    Driver second(arguments());
    second.close_input();
    EXPECT_EQ(second.read_line(), std::nullopt);  // it prints nothing
    EXPECT_EQ(second.wait(), 0);

    EXPECT_EQ(first.read_line(), R"({"event":"woken"})");
    auto state = json::parse(first.ask(R"({"id":2,"query":"window"})"));
    ASSERT_TRUE(state && state->find("ok"));
    const json::Value& window = *state->find("ok");
    EXPECT_EQ(*window.find("minimized"), json::Value(false));
    EXPECT_EQ(*window.find("visible"), json::Value(true));
    EXPECT_EQ(*window.find("focused"), json::Value(true));

    // Another home is another copy altogether.
    auto other_home = make_temp_home();
    {
        Driver other({"--home", other_home.string()});
        EXPECT_NE(other.ask(R"({"id":1,"call":"app_info"})").find(R"("ok")"), std::string::npos);
        other.close_input();
        EXPECT_EQ(other.wait(), 0);
    }
    std::filesystem::remove_all(other_home);

    first.close_input();
    EXPECT_EQ(first.wait(), 0);
}

TEST_F(HeadlessDriver, RefusesBadOptions) {
    for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
             {},
             {"--home"},
             {"--home", m_home.string(), "--monitor", "1920x1080"},
             {"--home", m_home.string(), "--site-port", "70000"},
             {"--home", m_home.string(), "--colour", "blue"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        Driver driver(arguments);
        EXPECT_EQ(driver.read_line(), std::nullopt);
        EXPECT_EQ(driver.wait(), 2);
    }
}

TEST_F(HeadlessDriver, MonitorOptionSetsWhereTheWindowIsCentred) {
    auto arguments = this->arguments();
    arguments.insert(arguments.end(), {"--monitor", "2560x1440@2"});
    Driver driver(arguments);
    auto state = json::parse(driver.ask(R"({"id":1,"query":"window"})"));
    ASSERT_TRUE(state && state->find("ok"));
    // 1280 x 720 logical pixels: the default size is limited to 1264 x 672 and centred.
    EXPECT_EQ(*state->find("ok")->find("width"), json::Value(1264));
    EXPECT_EQ(*state->find("ok")->find("height"), json::Value(672));
    EXPECT_EQ(*state->find("ok")->find("x"), json::Value(8));
    EXPECT_EQ(*state->find("ok")->find("y"), json::Value(24));
    driver.close_input();
    EXPECT_EQ(driver.wait(), 0);
}

// The guard on the driver's process list: the notice names the program, the flag is up when the
// window gets there and down before it goes back; outside links open in the browser meanwhile.
TEST_F(HeadlessDriver, GuardShowsTheNoticeWhileAToolRunsAndGoesBack) {
    Driver driver(arguments());
    EXPECT_EQ(driver.ask(R"({"id":1,"processes":["bash","Cheat Engine.exe"]})"),
              R"({"id":1,"ok":null})");
    EXPECT_EQ(driver.read_line(),
              R"({"event":"navigation","window":"main",)"
              R"("url":"http://ombrelune.localhost/guard.html?p=Cheat%20Engine.exe",)"
              R"("allowed":true,"guard_blocked":true})");
    EXPECT_EQ(driver.ask(R"({"id":2,"navigate":"https://127.0.0.1:8443/app/"})"),
              R"({"id":2,"allowed":false})");
    EXPECT_EQ(driver.ask(R"({"id":3,"navigate":"https://discord.gg/convite"})"),
              R"({"id":3,"allowed":false})");
    EXPECT_EQ(driver.ask(R"({"id":4,"call":"open_release"})"),
              R"({"event":"browser","url":"https://127.0.0.1:8443/app/baixar/"})");
    EXPECT_EQ(driver.read_line(), R"({"id":4,"ok":null})");

    EXPECT_EQ(driver.ask(R"({"id":5,"processes":["bash"]})"), R"({"id":5,"ok":null})");
    EXPECT_EQ(driver.read_line(), R"({"event":"navigation","window":"main",)"
                                  R"("url":"http://ombrelune.localhost/index.html","allowed":true,)"
                                  R"("guard_blocked":false})");
    EXPECT_EQ(driver.ask(R"({"id":6,"navigate":"https://discord.gg/convite"})"),
              R"({"event":"browser","url":"https://discord.gg/convite"})");
    EXPECT_EQ(driver.read_line(), R"({"id":6,"allowed":false})");
    EXPECT_EQ(driver.ask(R"({"id":7,"navigate":"https://127.0.0.1:8443/app/"})"),
              R"({"id":7,"allowed":true})");
    EXPECT_EQ(driver.ask(R"({"id":8,"processes":"scanmem"})"),
              R"({"id":8,"error":"\"processes\" must be an array of strings"})");
    driver.close_input();
    EXPECT_EQ(driver.read_line(), std::nullopt);
    EXPECT_EQ(driver.wait(), 0);
}

// Game files installed by an earlier run are answered from disk through the "request"
// operation, exactly as the web view would receive them; everything else goes to the network.
TEST_F(HeadlessDriver, AnswersInstalledGameFilesFromDisk) {
    const auto game = m_home / "local" / "com.ombrelune.desktop" / "game";
    std::filesystem::create_directories(game / "f");
    const std::string large(70'000, 'x');
    const std::map<std::string, std::string> files = {
        {"img/a.png", "PNG bytes"}, {"src/main.js", "main();"}, {"img/large.bin", large}};
    std::string listed;
    for (const auto& [path, content] : files) {
        const std::string hash = to_hex(sha256(content));
        std::ofstream(game / "f" / hash, std::ios::binary) << content;
        listed += (listed.empty() ? "\"" : ",\"") + path + "\":[" + std::to_string(content.size()) +
                  ",\"" + hash + "\"]";
    }
    std::ofstream(game / "installed.json", std::ios::binary)
        << R"({"v":"1.0","game":"abc","files":{)" << listed << "}}";

    Driver driver(arguments());
    const std::string origin = "https://127.0.0.1:8443";
    auto request = [&](int id, std::string_view method, std::string_view path) {
        return driver.ask(R"({"id":)" + std::to_string(id) + R"(,"request":{"method":")" +
                          std::string(method) + R"(","url":")" + origin + std::string(path) +
                          R"("}})");
    };

    EXPECT_EQ(request(1, "GET", "/img/a.png?x=1"),
              R"({"id":1,"local":true,"status":200,"reason":"OK","headers":"Content-Type: )"
              R"(image/png\r\nContent-Length: 9\r\nCache-Control: no-store\r\n)"
              R"(X-Content-Type-Options: nosniff\r\nAccess-Control-Allow-Origin: )" +
                  origin + R"(","body_size":9,"body_sha256":")" + to_hex(sha256("PNG bytes")) +
                  R"(","body_base64":"UE5HIGJ5dGVz"})");
    EXPECT_EQ(request(2, "HEAD", "/img/a.png"), R"({"id":2,"local":false})");
    EXPECT_EQ(request(3, "GET", "/"), R"({"id":3,"local":false})");

    // The game's own scripts only for the installed release.
    auto gated = json::parse(request(4, "GET", "/src/main.js?t=1&v=abc"));
    ASSERT_TRUE(gated);
    EXPECT_EQ(*gated->find("local"), json::Value(true));
    EXPECT_EQ(*gated->find("body_base64"), json::Value("bWFpbigpOw=="));
    EXPECT_EQ(request(5, "GET", "/src/main.js?v=abd"), R"({"id":5,"local":false})");

    // Past 64 KiB the reply names the body by length and hash only.
    auto big = json::parse(request(6, "GET", "/img/large.bin"));
    ASSERT_TRUE(big);
    EXPECT_EQ(*big->find("body_size"), json::Value(std::uint64_t{70'000}));
    EXPECT_EQ(*big->find("body_sha256"), json::Value(to_hex(sha256(large))));
    EXPECT_EQ(big->find("body_base64"), nullptr);

    // A stored file altered on disk is deleted at its next request, which goes to the network.
    const auto stored = game / "f" / to_hex(sha256("PNG bytes"));
    std::ofstream(stored, std::ios::binary) << "PNG bytez";
    std::filesystem::last_write_time(
        stored, std::filesystem::last_write_time(stored) + std::chrono::seconds(5));
    EXPECT_EQ(request(7, "GET", "/img/a.png"), R"({"id":7,"local":false})");
    EXPECT_FALSE(std::filesystem::exists(stored));

    driver.close_input();
    EXPECT_EQ(driver.wait(), 0);
}

}  // namespace
}  // namespace ombrelune
