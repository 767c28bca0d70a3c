#include "lib/command_table.h"

#include <string>

namespace ombrelune {

// The first registration of a name wins. A second one returns false, leaves the table as it was
// and drops its handler, so a caller that ignores the result will not notice the clash.
bool CommandTable::add(std::string name, RunsOn runs_on, CommandHandler handler) {
    if (m_commands.contains(name))
        return false;
    // The name is copied here because the next line moves it away to become the key.
    Command command{name, runs_on, std::move(handler)};
    m_commands.emplace(std::move(name), std::move(command));
    return true;
}

// The result points into the table and is null for an unknown name; it must not be used after the
// table is gone.
const Command* CommandTable::find(std::string_view name) const {
    auto found = m_commands.find(name);
    return found == m_commands.end() ? nullptr : &found->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> names;
    names.reserve(m_commands.size());
    for (const auto& [name, command] : m_commands)
        names.push_back(name);
    return names;
}

// For key "event" of command "demo" the text starts "invalid args `event` for command `demo`: "
// and ends with the detail. The bridge also uses it with the key "args" when the arguments as a
// whole are not an object.
Error invalid_argument(std::string_view command, std::string_view key, std::string_view detail) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(detail);
    return Error(std::move(text));
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
    std::string text = "command ";
    text.append(command).append(" missing required key ").append(key);
    return text;
}

namespace {

// How a mismatching value is named in a type error: its kind and, for scalars, its text.
std::string describe(const json::Value& value) {
    switch (value.type()) {
        case json::Type::Null:
            return "null";
        case json::Type::Bool:
            return *value.as_bool() ? "boolean `true`" : "boolean `false`";
        // Each kind reads its own member of the number, so a signed -2 is shown as "integer `-2`".
        case json::Type::Number: {
            const json::Number& number = *value.as_number();
            switch (number.kind) {
                case json::NumberKind::Unsigned:
                    return "integer `" + std::to_string(number.unsigned_value) + "`";
                case json::NumberKind::Signed:
                    return "integer `" + std::to_string(number.signed_value) + "`";
                case json::NumberKind::Float:
                    return "floating point `" + json::format_double(number.float_value) + "`";
            }
            break;
        }
        case json::Type::String:
            // Quoting escapes the page's text, so quotes or line breaks in it cannot blur where
            // the value ends in the message.
            return "string " + json::quote(*value.as_string());
        case json::Type::Array:
            return "sequence";
        case json::Type::Object:
            return "map";
    }
    return "value";
}

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectUnsigned = "an unsigned 64-bit integer";
constexpr std::string_view kExpectBoolean = "a boolean";

}  // namespace

// A null where a string is wanted gives "invalid type: null, expected a string".
std::string type_mismatch_detail(const json::Value& value, std::string_view expected) {
    std::string text = "invalid type: " + describe(value) + ", expected ";
    text.append(expected);
    return text;
}

const json::Value* Arguments::find(std::string_view key) const {
    return m_args.find(key);
}

// Only an absent key fails here. A key present with null is found, and the typed reader then
// reports it as a type mismatch. The pointer refers to the value held in the arguments, not to a
// copy.
Result<const json::Value*> Arguments::value(std::string_view key) const {
    const json::Value* found = find(key);
    if (!found)
        return fail(invalid(key, missing_key_detail(m_command, key)));
    return found;
}

Result<std::string> Arguments::string(std::string_view key) const {
    TRY_ASSIGN(const json::Value* found, value(key));
    if (const std::string* text = found->as_string())
        return *text;
    return fail(invalid(key, type_mismatch_detail(*found, kExpectString)));
}

Result<std::uint64_t> Arguments::unsigned_integer(std::string_view key) const {
    TRY_ASSIGN(const json::Value* found, value(key));
    // The condition tests whether a conversion exists, not the number itself, so 0 is a valid
    // answer.
    if (auto number = found->as_u64())
        return *number;
    return fail(invalid(key, type_mismatch_detail(*found, kExpectUnsigned)));
}

Result<bool> Arguments::boolean(std::string_view key) const {
    TRY_ASSIGN(const json::Value* found, value(key));
    // Likewise a false flag succeeds; only a value that is not a boolean falls through to the
    // error.
    if (auto flag = found->as_bool())
        return *flag;
    return fail(invalid(key, type_mismatch_detail(*found, kExpectBoolean)));
}

Result<std::optional<bool>> Arguments::optional_boolean(std::string_view key) const {
    const json::Value* found = find(key);
    if (!found || found->is_null())
        return std::optional<bool>();
    // A given false comes back as a filled optional, distinct from an absent flag.
    TRY_ASSIGN(bool value, boolean(key));
    return std::optional<bool>(std::move(value));
}

Result<std::optional<std::uint64_t>> Arguments::optional_unsigned_integer(
    std::string_view key) const {
    const json::Value* found = find(key);
    if (!found || found->is_null())
        return std::optional<std::uint64_t>();
    // The required reader looks the key up again, but it cannot report it missing at this point;
    // only a type mismatch can still fail.
    TRY_ASSIGN(std::uint64_t value, unsigned_integer(key));
    return std::optional<std::uint64_t>(std::move(value));
}

}  // namespace ombrelune
