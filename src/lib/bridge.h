#pragma once

// The command bridge: how pages of the main window call the shell. It checks the call key, the
// calling page's context and window against the permission rules, finds the command (the
// shell's own or a built-in one), and runs it on the main thread or on a thread of its own.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "base/result.h"
#include "lib/app.h"
#include "lib/command_table.h"
#include "platform/platform.h"

namespace ombrelune {

// Where a calling page comes from.
enum class CallingContext {
    Local,  // the carried pages, at the local asset origin (either form)
    Site,   // the game site: https, exactly its host, its port
    Other,  // anything else; nothing may be called from it
};

// The context of the page at `address` for the game site `site`.
CallingContext calling_context(std::string_view address, const SiteConfig& site);

// Whether the permission rules grant `command` to a page in `context` of window `window_label`.
// Says nothing about whether the command exists.
bool permitted(CallingContext context, std::string_view window_label, std::string_view command);

// One call as a page makes it.
struct BridgeCall {
    std::string command;
    json::Value args;  // an object; null stands for an empty one
    std::string key;   // the call key the page's script carries
    std::string window_label;
    std::string page_address;
};

// Receives the answer of a call: the result, or the failure text. Called exactly once, on the
// main thread for "main" commands and refusals, on the command's own thread for "background"
// commands.
using BridgeReply = std::function<void(Result<json::Value>)>;

class Bridge {
  public:
    // `call_key` is the run's key (see draw_call_key); `commands` the shell's command table.
    Bridge(App& app, CommandTable commands, std::string call_key);
    // Asks every background command still running to stop and waits for them.
    ~Bridge();

    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // A fresh key from the secure random source: 64 hexadecimal digits. Fails with the system's
    // text when the source cannot be read.
    static Result<std::string> draw_call_key();

    const std::string& call_key() const { return m_call_key; }

    // Handles one call. Main thread.
    void call(BridgeCall call, BridgeReply reply);

    // Handles a message of the injected script: the JSON text
    // {"id":ID,"cmd":NAME,"args":{...},"key":KEY}. The answer text is {"id":ID,"ok":RESULT} or
    // {"id":ID,"err":TEXT}. Main thread.
    void handle_message(platform::IpcMessage message, platform::IpcReply reply);

  private:
    void run_in_background(const Command& command, CommandContext context, json::Value args,
                           BridgeReply reply);
    void reap_finished();

    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    App& m_app;
    const CommandTable m_commands;
    const CommandTable m_builtins;
    const std::string m_call_key;

    std::mutex m_tasks_mutex;  // guards m_tasks; never held while joining
    std::list<Task> m_tasks;
};

// The refusal texts of the bridge.
std::string not_allowed_text(std::string_view command);  // "Command {} not allowed by ACL"
inline constexpr std::string_view kWrongCallKeyText = "invalid call key";

// The page-side script interface with the call key and the game site's origin written into it,
// ready to be injected into every page of the main window.
std::string injected_script(std::string_view call_key, std::string_view site_origin);

}  // namespace ombrelune
