#pragma once

// The command table: the shell's commands as pages call them through the bridge, and the
// helpers commands use to decode their arguments with the bridge's texts.
//
// Adding commands: a module declares `void register_<module>_commands(CommandTable&)` in its
// header, defines it next to its handlers, and commands.cpp calls it from
// register_shell_commands. A command the program does not build is simply absent from the table;
// the bridge then refuses it like any unknown name.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "lib/app.h"
#include "platform/platform.h"

namespace ombrelune {

// Where a command runs: "main" commands on the main thread inside the dispatch, "background"
// commands on a thread of their own, answering when they end.
enum class RunsOn { Main, Background };

// What the bridge hands a command besides the page's arguments.
struct CommandContext {
    App& app;
    std::string command;       // the name as called
    std::string window_label;  // the calling window
    std::string page_address;  // the page that called
    // The calling window, for "main" commands; null for "background" ones, which must post to the
    // main thread and look the window up there (App::main_window) to touch it.
    std::shared_ptr<platform::Window> window;
    // For "background" commands: asked to stop when the shell shuts down in an orderly way.
    std::stop_token stop{};
};

// A command's body: decodes `args` (always a JSON object) with Arguments and answers one JSON
// value (null for "nothing") or one failure text.
using CommandHandler =
    std::function<Result<json::Value>(CommandContext& context, const json::Value& args)>;

struct Command {
    std::string name;
    RunsOn runs_on = RunsOn::Main;
    CommandHandler handler;
};

class CommandTable {
  public:
    // Adds a command. Returns false, and changes nothing, when the name is taken already.
    bool add(std::string name, RunsOn runs_on, CommandHandler handler);

    // The command with exactly that name (case-sensitive), or null.
    const Command* find(std::string_view name) const;

    // Every name in the table, sorted.
    std::vector<std::string> names() const;

  private:
    std::map<std::string, Command, std::less<>> m_commands;
};

// The error of an argument the bridge refuses:
// "invalid args `{key}` for command `{command}`: {detail}".
Error invalid_argument(std::string_view command, std::string_view key, std::string_view detail);

// The detail for a required argument that is absent: "command {command} missing required key
// {key}".
std::string missing_key_detail(std::string_view command, std::string_view key);

// The detail for a value of the wrong JSON type, e.g.
// `invalid type: string "10", expected an unsigned integer`.
std::string type_mismatch_detail(const json::Value& value, std::string_view expected);

// Decodes a command's page arguments by name. Every getter fails with the bridge's
// invalid-argument text; keys the command does not ask for are ignored. Optional getters accept
// an absent key and null alike.
class Arguments {
  public:
    Arguments(std::string_view command, const json::Value& args)
        : m_command(command), m_args(args) {}

    Result<std::string> string(std::string_view key) const;
    Result<std::uint64_t> unsigned_integer(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    Result<std::optional<std::uint64_t>> optional_unsigned_integer(std::string_view key) const;

    // A required argument of any JSON type (null included), for commands that decode a
    // structured value themselves and report faults with `invalid(key, detail)`.
    Result<const json::Value*> value(std::string_view key) const;

    Error invalid(std::string_view key, std::string_view detail) const {
        return invalid_argument(m_command, key, detail);
    }

  private:
    const json::Value* find(std::string_view key) const;

    std::string m_command;
    const json::Value& m_args;
};

}  // namespace ombrelune
