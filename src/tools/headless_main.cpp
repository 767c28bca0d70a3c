// ombrelune-headless: the whole shell on the headless port, driven by JSON lines.
//
// Every line on standard input is one JSON object; each answer and event is one JSON object on
// standard output, flushed at once. docs/headless-driver.md describes the protocol.

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "crypto/sha256.h"
#include "lib/setup_shell.h"
#include "platform/headless/headless_platform.h"
#ifdef _WIN32
#include "platform/windows/processes.h"
#endif

namespace ombrelune {
namespace {

namespace headless = platform::headless;

// A body of exactly 65536 bytes still goes into the reply as base64. One byte more and the reply
// carries only its size and SHA-256, which keeps reply lines bounded.
constexpr std::size_t kInlineBodyLimit = 64 * 1024;
// A request line longer than this is refused unread; real ones are a few hundred bytes.
constexpr std::size_t kLineLimit = 4 * 1024 * 1024;

// The running shell, for the navigation events; set and read on the main thread.
Shell* ready_shell = nullptr;

constexpr std::string_view kUsage =
    "usage: ombrelune-headless --home DIR [--site-host HOST] [--site-port PORT]\n"
    "                          [--ca-file FILE] [--monitor WxH@SCALE] [--update-pubkey KEY]\n"
    "                          [--installers report|start]\n";

// One line at a time to standard output, from any thread.
class Output {
  public:
    void line(const json::Value& value) { write(json::serialize(value)); }
    // The lock spans the text, the line end and the flush, so lines from two threads cannot mix.
    // The text goes out as given, so a caller must pass finished JSON with no raw line break in
    // it.
    void write(const std::string& text) {
        std::lock_guard lock(m_mutex);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

  private:
    std::mutex m_mutex;
};

struct Options {
    std::filesystem::path home;
    SiteConfig site = SiteConfig::compiled();
    platform::MonitorInfo monitor{1920, 1080, 1.0};
    std::string update_public_key = std::string(compiled_update_public_key());
    // Installers are reported; on Windows "--installers start" also starts them, as the
    // program does, so that a test can follow an update to its end.
    bool start_installers = false;
};

std::optional<platform::MonitorInfo> parse_monitor(std::string_view text) {
    auto x = text.find('x');
    auto at = text.find('@');
    if (x == std::string_view::npos || at == std::string_view::npos || at < x)
        return std::nullopt;
    try {
        std::size_t used = 0;
        platform::MonitorInfo monitor;
        std::string width(text.substr(0, x));
        std::string height(text.substr(x + 1, at - x - 1));
        std::string scale(text.substr(at + 1));
        unsigned long w = std::stoul(width, &used);
        // stoul stops quietly at the first character that is no digit, so "1920p" would pass as
        // 1920. Comparing the count used with the length refuses it.
        if (used != width.size())
            return std::nullopt;
        unsigned long h = std::stoul(height, &used);
        if (used != height.size())
            return std::nullopt;
        double s = std::stod(scale, &used);
        // stod accepts "inf" and "nan", hence the finite test. The cap of 100000 keeps the casts
        // below lossless, and it also catches "-1", which stoul wraps round to a huge number.
        if (used != scale.size() || !(s > 0) || !std::isfinite(s) || w == 0 || h == 0 ||
            w > 100000 || h > 100000)
            return std::nullopt;
        monitor.width = static_cast<std::uint32_t>(w);
        monitor.height = static_cast<std::uint32_t>(h);
        monitor.scale = s;
        return monitor;
    } catch (...) {
        // stoul and stod throw when there are no digits or the number is out of range. "1920x@1"
        // ends here, because its height is empty.
        return std::nullopt;
    }
}

Result<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        if (i + 1 >= argc)
            return fail("missing value for " + std::string(name));
        std::string value = argv[++i];
        if (name == "--home") {
            options.home = std::filesystem::absolute(value);
        } else if (name == "--site-host") {
            if (value.empty())
                return fail("empty --site-host");
            options.site.host = value;
        } else if (name == "--site-port") {
            char* end = nullptr;
            unsigned long port = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port == 0 || port > 65535)
                return fail("invalid --site-port " + value);
            options.site.port = static_cast<std::uint16_t>(port);
        } else if (name == "--ca-file") {
            options.site.extra_ca_file = std::filesystem::absolute(value);
        } else if (name == "--monitor") {
            auto monitor = parse_monitor(value);
            if (!monitor)
                return fail("invalid --monitor " + value + " (expected WxH@SCALE)");
            options.monitor = *monitor;
        } else if (name == "--update-pubkey") {
            // Base64 of a minisign public key file, so that tests can sign their own releases.
            options.update_public_key = value;
        } else if (name == "--installers") {
#ifdef _WIN32
            if (value != "report" && value != "start")
                return fail("--installers takes report or start");
#else
            if (value != "report")
                return fail("--installers start is for Windows builds; here it takes report");
#endif
            options.start_installers = value == "start";
        } else {
            return fail("unknown option " + std::string(name));
        }
    }
    if (options.home.empty())
        return fail("--home is required");
    return options;
}

// Whole numbers as integers, so that sizes read 1366 rather than 1366.0.
json::Value pixels(double value) {
    // The bound of 1e15 keeps the cast within 64 bits and within the range where a double holds
    // whole numbers exactly. 1366.5, infinities and NaN fail the test and stay doubles.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return json::Value(static_cast<std::int64_t>(value));
    return json::Value(value);
}

// Picks a handler by the key a request holds and answers under the request's id. Only calls are
// counted as outstanding, because their answers come through a callback; the other handlers write
// their reply before they return.
class Driver {
  public:
    Driver(headless::HeadlessPlatform& platform, Output& output)
        : m_platform(platform), m_output(output) {}

    // Main thread.
    void handle_line(Shell& shell, const std::string& line) {
        auto parsed = json::parse(line);
        if (!parsed) {
            error_line(parsed.error().message());
            return;
        }
        if (!parsed->is_object()) {
            error_line("expected a JSON object");
            return;
        }
        const json::Value& request = *parsed;
        // Any JSON value serves as an id and is echoed as it came, so matching replies to requests
        // is left to the sender. A request without one gets this default value back.
        json::Value id;
        if (const json::Value* found = request.find("id"))
            id = *found;

        // The first key found in this order decides: a line holding both "call" and "navigate" is
        // handled as a call, and the other key is ignored.
        if (const json::Value* call = request.find("call"))
            return handle_call(shell, id, request, *call);
        if (const json::Value* address = request.find("navigate"))
            return handle_navigate(id, *address);
        if (const json::Value* web_request = request.find("request"))
            return handle_request(id, *web_request);
        if (const json::Value* query = request.find("query"))
            return handle_query(id, *query);
        if (const json::Value* names = request.find("processes"))
            return handle_processes(id, *names);
        // Only a literal true closes. {"close": false} or {"close": 1} falls through to the
        // "unknown request" error.
        if (const json::Value* close = request.find("close"); close && close->as_bool() == true)
            return handle_close(id);
        answer_error(id, "unknown request");
    }

    // The end of input: the process ends once every call has been answered. Main thread.
    void input_ended() {
        m_input_ended = true;
        // Ends the loop at once when nothing is outstanding. Otherwise the callback of the last
        // call does it.
        quit_when_done();
    }

    // A line that is not a request at all.
    void error_line(std::string text) {
        m_output.line(json::Value::object().set("error", std::move(text)));
    }

  private:
    void answer_error(const json::Value& id, std::string text) {
        m_output.line(json::Value::object().set("id", id).set("error", std::move(text)));
    }

    // Checks each optional field before anything is sent, so a refused call gets one error line
    // and is never counted as outstanding.
    void handle_call(Shell& shell, const json::Value& id, const json::Value& request,
                     const json::Value& name) {
        if (!name.is_string())
            return answer_error(id, "\"call\" must be a string");
        std::string label = std::string(config::kMainWindowLabel);
        if (const json::Value* window = request.find("window")) {
            if (!window->is_string())
                return answer_error(id, "\"window\" must be a string");
            label = *window->as_string();
        }
        std::string page;
        if (const json::Value* address = request.find("page")) {
            if (!address->is_string())
                return answer_error(id, "\"page\" must be a string");
            page = *address->as_string();
        } else if (auto window = m_platform.window(label)) {
            // Without a "page" the call speaks for the page its window shows now. A label that
            // names no window leaves the page empty, and the message is still sent.
            page = window->page_address();
        }
        // With "key": false the message carries a wrong key, so a driver can see how the bridge
        // answers one. Left out, the real key is used.
        bool right_key = true;
        if (const json::Value* key = request.find("key")) {
            if (!key->is_bool())
                return answer_error(id, "\"key\" must be a boolean");
            right_key = *key->as_bool();
        }
        json::Value args = json::Value::object();
        // Passed on unchecked: any JSON value may stand here, not only an object.
        if (const json::Value* given = request.find("args"))
            args = *given;

        // The same message the injected script sends, with the driver's id as the call id, so
        // the bridge's answer is the driver's reply as it stands.
        json::Value message = json::Value::object();
        message.set("id", id)
            .set("cmd", name)
            .set("args", std::move(args))
            .set("key", right_key ? shell.bridge().call_key() : std::string("not-the-key"));
        m_platform.send_ipc(platform::IpcMessage{label, page, json::serialize(message)},
                            [this](std::string answer) {
                                // Written before the count drops, so that the last reply is out
                                // before the loop is told to quit.
                                m_output.write(answer);
                                --m_unanswered;
                                quit_when_done();
                            });
        // This and the decrement in the callback both run on the main thread. Should the answer
        // arrive while send_ipc is still running, the unsigned count wraps below 0 there and this
        // line brings it back to 0. That cannot quit early, since the end of input is queued
        // behind every line.
        ++m_unanswered;
    }

    void handle_navigate(const json::Value& id, const json::Value& address) {
        if (!address.is_string())
            return answer_error(id, "\"navigate\" must be a string");
        auto window = m_platform.window(config::kMainWindowLabel);
        if (!window)
            return answer_error(id, "no window");
        // A refused navigation is an ordinary reply with "allowed": false; the error form is kept
        // for requests that could not be tried.
        bool allowed = window->try_navigate(*address.as_string());
        m_output.line(json::Value::object().set("id", id).set("allowed", allowed));
    }

    void handle_request(const json::Value& id, const json::Value& request) {
        const json::Value* method = request.find("method");
        const json::Value* url = request.find("url");
        // The method may be left out and then counts as GET, but one that is present must be a
        // string. The url is required.
        if (!url || !url->is_string() || (method && !method->is_string()))
            return answer_error(id, "\"request\" needs a string \"url\" and \"method\"");
        platform::WebRequest web_request{method ? *method->as_string() : std::string("GET"),
                                         *url->as_string()};
        auto response = m_platform.request(config::kMainWindowLabel, web_request);
        json::Value reply = json::Value::object();
        reply.set("id", id);
        // No response means that the platform did not answer the address itself. The reply says so
        // with "local": false, and it is not an error.
        if (!response) {
            m_output.line(reply.set("local", false));
            return;
        }
        std::string body;
        if (auto* bytes = std::get_if<std::string>(&response->body)) {
            body = std::move(*bytes);
        } else if (auto& stream = std::get<std::shared_ptr<platform::BodyStream>>(response->body)) {
            // The stream is drained before any reply is written, because the size and hash need
            // the whole body. The main thread stays in this loop until the stream ends.
            std::vector<std::byte> buffer(64 * 1024);
            for (;;) {
                auto got = stream->read(buffer);
                // Nothing has been written yet, so a stream that breaks halfway yields the error
                // line alone, without a partial reply.
                if (!got)
                    return answer_error(id, "body stream failed: " + got.error().message());
                if (*got == 0)
                    break;
                body.append(reinterpret_cast<const char*>(buffer.data()), *got);
            }
        }
        // Size and hash describe the full body whatever its length, so a driver can check a large
        // file without receiving it.
        reply.set("local", true)
            .set("status", static_cast<std::int64_t>(response->status))
            .set("reason", response->reason)
            .set("headers", response->headers)
            .set("body_size", static_cast<std::uint64_t>(body.size()))
            .set("body_sha256", to_hex(sha256(body)));
        if (body.size() <= kInlineBodyLimit)
            reply.set("body_base64", encode_base64(body));
        m_output.line(reply);
    }

    void handle_query(const json::Value& id, const json::Value& query) {
        // as_string gives null for a value that is not a string, so that test has to come before
        // the dereference.
        if (query.as_string() == nullptr || *query.as_string() != "window")
            return answer_error(id, "unknown query");
        auto window = m_platform.window(config::kMainWindowLabel);
        if (!window)
            return answer_error(id, "no window");
        const headless::WindowState& state = window->state();
        json::Value answer = json::Value::object();
        answer.set("visible", state.visible)
            .set("focused", state.focused)
            .set("minimized", state.minimized)
            .set("maximized", state.maximized)
            .set("fullscreen", state.fullscreen)
            .set("width", pixels(state.width))
            .set("height", pixels(state.height))
            .set("x", pixels(state.x))
            .set("y", pixels(state.y))
            .set("zoom", state.zoom)
            .set("page", state.page);
        m_output.line(json::Value::object().set("id", id).set("ok", std::move(answer)));
    }

    // From now on the guard sees these process names instead of the system's.
    void handle_processes(const json::Value& id, const json::Value& names) {
        const json::Array* list = names.as_array();
        if (!list)
            return answer_error(id, "\"processes\" must be an array of strings");
        // The list is built in full before it is handed over, so one bad entry leaves the earlier
        // names in force. An empty list is valid and means that no process is running.
        std::vector<std::string> running;
        for (const json::Value& name : *list) {
            if (!name.is_string())
                return answer_error(id, "\"processes\" must be an array of strings");
            running.push_back(*name.as_string());
        }
        m_platform.set_running_processes(std::move(running));
        m_output.line(json::Value::object().set("id", id).set("ok", nullptr));
    }

    void handle_close(const json::Value& id) {
        auto window = m_platform.window(config::kMainWindowLabel);
        if (!window)
            return answer_error(id, "no window");
        // Replies first: once the posted close has run, the loop may be over and nothing more
        // would be answered.
        m_output.line(json::Value::object().set("id", id).set("ok", nullptr));
        // Answers already on their way to the main thread go out first. The last window closing
        // then ends the event loop, and the process exits with code 0.
        m_platform.event_loop().post([window] { (void)window->close(); });
    }

    // Called at the end of input and after each answer. Whichever happens last finds both
    // conditions true, so the order of the two does not matter.
    void quit_when_done() {
        if (m_input_ended && m_unanswered == 0)
            m_platform.event_loop().quit(0);
    }

    // main creates the platform and the output as statics before the driver, so both outlive these
    // references.
    headless::HeadlessPlatform& m_platform;
    Output& m_output;
    // Main thread only: answers reach the driver there.
    std::size_t m_unanswered = 0;
    // Set once and never cleared. Until then a count of 0 only means that the driver is idle.
    bool m_input_ended = false;
};

// Reads standard input line by line and hands each line to the main thread; at the end of input
// lets the driver end the process once every call is answered. Runs on its own thread for the
// life of the process. Reads the descriptor directly rather than through stdio, whose stream lock
// a blocked read would hold.
void read_input(headless::HeadlessPlatform& platform, Driver& driver, Shell& shell) {
    // Carries an unfinished line from one read to the next, so a request split over two chunks is
    // joined before it is parsed.
    std::string pending;
    bool discarding = false;  // inside a line that passed the limit
    char chunk[64 * 1024];
    // Lines of blanks alone are dropped without an answer. '\r' counts as blank, so input with
    // CRLF line ends works too. The task keeps its own copy of the line but only references to the
    // driver and the shell, which must still exist when it runs.
    auto hand_over = [&](std::string line) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            return;
        platform.event_loop().post(
            [&driver, &shell, line = std::move(line)] { driver.handle_line(shell, line); });
    };
    for (;;) {
#ifdef _WIN32
        const int got = ::_read(0, chunk, sizeof chunk);
#else
        const ssize_t got = ::read(0, chunk, sizeof chunk);
#endif
        // A signal can interrupt a read that has no data yet; that is no end of input, so the read
        // is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        // 0 is the end of input. Any other read error is treated the same way, so calls already
        // sent are still answered before the process ends.
        if (got <= 0)
            break;
        std::string_view data(chunk, static_cast<std::size_t>(got));
        // One chunk may hold several lines or only part of one. With "A\nB" the first turn hands
        // over A, and the second leaves B in `pending` for the next read.
        while (!data.empty()) {
            auto end = data.find('\n');
            std::string_view piece = data.substr(0, end);
            if (!discarding)
                pending.append(piece);
            // Tested after appending, so `pending` can pass the limit by at most one 64 KiB chunk.
            // From then on nothing is appended until the line ends, which bounds memory however
            // long the line is.
            if (pending.size() > kLineLimit) {
                pending.clear();
                discarding = true;
            }
            if (end == std::string_view::npos)
                break;
            data.remove_prefix(end + 1);
            // Reported once, when the over-long line ends, and through the loop instead of
            // directly, so that the error keeps its place among the requests around it.
            if (discarding)
                platform.event_loop().post([&driver] { driver.error_line("line too long"); });
            else
                hand_over(std::move(pending));
            // After the move the string's content is unspecified, so it is cleared before the next
            // line is gathered.
            pending.clear();
            discarding = false;
        }
    }
    // A last line without a line end still counts as a request. When the input did end with one,
    // `pending` is empty and hand_over drops it.
    if (!discarding)
        hand_over(std::move(pending));
    // After the lines already queued have been handled.
    platform.event_loop().post([&driver] { driver.input_ended(); });
}

}  // namespace
}  // namespace ombrelune

int main(int argc, char** argv) {
    using namespace ombrelune;
#ifdef _WIN32
    // The protocol's lines are the same bytes as elsewhere: no CR added before each line end,
    // and no end of input at a Ctrl+Z byte.
    ::_setmode(0, _O_BINARY);
    ::_setmode(1, _O_BINARY);
#endif
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "ombrelune-headless: %s\n%s", options.error().message().c_str(),
                     kUsage.data());
        return 2;
    }

    static Output output;
    auto platform_options = platform::headless::HeadlessOptions::for_home(options->home);
    platform_options.monitor = options->monitor;
    // The guard looks at the real process list until a "processes" request replaces it.
    platform_options.system_processes = true;
    platform::headless::HeadlessHooks hooks;
    hooks.on_event = [](const std::string& name, const std::string& payload) {
        output.write("{\"event\":" + json::quote(name) + ",\"payload\":" + payload + "}");
    };
    hooks.on_browser = [](const std::string& address) {
        output.line(json::Value::object().set("event", "browser").set("url", address));
    };
#ifdef _WIN32
    static const bool start_installers = options->start_installers;
#endif
    hooks.on_installer = [](const std::filesystem::path& program,
                            const std::vector<std::string>& arguments) -> Result<void> {
        json::Value list = json::Value::array();
        for (const std::string& argument : arguments)
            list.push(argument);
        output.line(json::Value::object()
                        .set("event", "installer")
                        .set("path", program.string())
                        .set("args", std::move(list)));
#ifdef _WIN32
        if (start_installers)
            return platform::windows::WindowsProcesses().start_installer(program, arguments);
#endif
        return {};
    };
    hooks.on_navigate = [](const std::string& label, const std::string& address, bool allowed) {
        json::Value event = json::Value::object();
        event.set("event", "navigation").set("window", label).set("url", address);
        event.set("allowed", allowed);
        if (ready_shell && ready_shell->app().state())
            event.set("guard_blocked", ready_shell->app().state()->guard_blocked.load());
        output.line(event);
    };
    hooks.on_exit = [](int) { std::fflush(stdout); };

    static platform::headless::HeadlessPlatform platform(platform_options, hooks);
    static Driver driver(platform, output);

    ShellOptions shell_options;
    shell_options.site = options->site;
    shell_options.update_public_key = options->update_public_key;
    // One copy per home folder: the key names the folder as well as the application.
    shell_options.instance_key = std::string(config::kIdentifier) + "\n" + options->home.string();
    for (int i = 0; i < argc; ++i)
        shell_options.arguments.emplace_back(argv[i]);
    shell_options.on_ready = [](Shell& shell) {
        ready_shell = &shell;
        std::thread(read_input, std::ref(platform), std::ref(driver), std::ref(shell)).detach();
    };
    shell_options.on_woken = [](Shell&) {
        output.line(json::Value::object().set("event", "woken"));
    };
    shell_main(platform, std::move(shell_options));
}
