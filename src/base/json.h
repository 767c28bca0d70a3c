#pragma once

// JSON for small documents: a strict reader into a document tree and a writer.
//
// The reader accepts exactly one JSON value surrounded by optional white space (space, tab,
// line feed, carriage return). Everything else is refused with a text naming the fault and its
// place, "expected value at line 1 column 1": trailing text, a leading byte-order mark, invalid
// UTF-8, lone surrogate escapes, nesting deeper than the limit. Objects keep every member in text
// order, duplicates included, so that callers can refuse duplicate keys. Numbers remember whether
// their text was an unsigned integer, a negative integer or anything else (fraction, exponent,
// out of 64-bit range), so that "1.0", "-1" and "18446744073709551616" are told apart from a u64.
//
// Large documents with a fixed shape (the patch manifest) have their own reader over simdjson.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace ombrelune::json {

class Value;

struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Type { Null, Bool, Number, String, Array, Object };

// How a number was written.
enum class NumberKind {
    Unsigned,  // digits only, no sign, fraction or exponent, and at most 2^64-1
    Signed,    // a minus sign and digits, at least -2^63
    Float,     // anything else
};

struct Number {
    NumberKind kind = NumberKind::Unsigned;
    std::uint64_t unsigned_value = 0;  // when kind is Unsigned
    std::int64_t signed_value = 0;     // when kind is Signed
    double float_value = 0.0;          // always: the value as the nearest double

    friend bool operator==(const Number&, const Number&) = default;
};

class Value {
  public:
    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool value) : m_data(value) {}
    Value(std::uint64_t value);
    Value(std::int64_t value);
    Value(int value) : Value(static_cast<std::int64_t>(value)) {}
    Value(unsigned value) : Value(static_cast<std::uint64_t>(value)) {}
    Value(double value);
    Value(Number number) : m_data(number) {}
    Value(std::string value) : m_data(std::move(value)) {}
    Value(std::string_view value) : m_data(std::string(value)) {}
    Value(const char* value) : m_data(std::string(value)) {}
    Value(Array values);
    Value(Object members);

    static Value array();
    static Value object();

    Type type() const;
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_number() const { return type() == Type::Number; }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }

    // Each accessor answers nothing (or a null pointer) when the value is of another type.
    std::optional<bool> as_bool() const;
    const Number* as_number() const;
    std::optional<std::uint64_t> as_u64() const;  // only for NumberKind::Unsigned
    std::optional<double> as_double() const;      // any number
    const std::string* as_string() const;
    const Array* as_array() const;
    const Object* as_object() const;
    Array* as_array();
    Object* as_object();

    // The first member named `key` of an object; null pointer when absent or not an object.
    const Value* find(std::string_view key) const;

    // Builders: append a member to an object, an element to an array. Return *this.
    Value& set(std::string key, Value value);
    Value& push(Value value);

    friend bool operator==(const Value&, const Value&);

  private:
    std::variant<std::monostate, bool, Number, std::string, std::shared_ptr<Array>,
                 std::shared_ptr<Object>>
        m_data;
};

struct Member {
    std::string key;
    Value value;

    friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete, as clang's checks on std::vector require.
inline Value Value::array() {
    return Value(Array{});
}
inline Value Value::object() {
    return Value(Object{});
}

struct ParseLimits {
    std::size_t max_depth = 128;
};

// Parses one JSON text. On failure the error text names the fault, its line and its column
// (1-based, columns counted in bytes), e.g. "trailing characters at line 1 column 3".
// Any thread may call it.
Result<Value> parse(std::string_view text, ParseLimits limits = {});

// The first key that appears twice among the members of `object`, if any.
std::optional<std::string> first_duplicate_key(const Object& object);

enum class Style {
    Compact,  // no white space at all
    Pretty,   // two-space indentation, ": " after keys, a line break per member, none at the end
};

// Writes `value` as JSON text.
std::string serialize(const Value& value, Style style = Style::Compact);

// The JSON string literal of `text`, quotes included: quotation mark and backslash escaped,
// \b \f \n \r \t as short escapes, other control characters as \u00XX, everything else verbatim.
std::string quote(std::string_view text);

// The shortest text that reads back as the same double, always with a fraction part for whole
// numbers ("1.0", "0.8", "1.25"). Non-finite values, which JSON cannot hold, give "null".
std::string format_double(double value);

}  // namespace ombrelune::json
