/*
 * Reads JSON text into a tree of values, lets callers inspect and extend the tree, and writes it
 * back as text. Parsing is recursive descent over one cursor, m_at: a parse method starts on the
 * first byte of its construct and leaves the cursor just past it, and the first failure ends the
 * parse with the place where it happened. Writing walks the tree the same way and appends to a
 * single string. Arrays and objects sit behind shared pointers, so copying a value is cheap, and
 * the non-const accessors clone a shared container before handing it out for change.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <set>
#include <system_error>

#include "base/utf8.h"

namespace ombrelune::json {

// The double is filled in as well because as_double() reads nothing else and equality compares
// every field of Number; without it a built 1 would differ from a parsed "1". Above 2^53 the
// double may be rounded while unsigned_value stays exact.
Value::Value(std::uint64_t value) {
    Number number;
    number.kind = NumberKind::Unsigned;
    number.unsigned_value = value;
    number.float_value = static_cast<double>(value);
    m_data = number;
}

// Zero and positive values are stored as Unsigned, so a value built from the int 5 answers
// as_u64() and equals a parsed "5". Negative ones become Signed.
Value::Value(std::int64_t value) {
    if (value >= 0) {
        *this = Value(static_cast<std::uint64_t>(value));
        return;
    }
    Number number;
    number.kind = NumberKind::Signed;
    number.signed_value = value;
    number.float_value = static_cast<double>(value);
    m_data = number;
}

// The kind stays Float even for whole values: Value(1.0) gives nothing from as_u64(), differs from
// Value(1) and is written as "1.0".
Value::Value(double value) {
    Number number;
    number.kind = NumberKind::Float;
    number.float_value = value;
    m_data = number;
}

// The container is moved into shared storage, so later copies of this Value refer to the same
// elements until one copy is opened for change through a non-const accessor.
Value::Value(Array values) : m_data(std::make_shared<Array>(std::move(values))) {}
Value::Value(Object members) : m_data(std::make_shared<Object>(std::move(members))) {}

// The case numbers are the positions of the alternatives in the declaration of m_data. Reordering
// or inserting an alternative there compiles without complaint but gives wrong types here, so
// change both together.
Type Value::type() const {
    switch (m_data.index()) {
        case 0:
            return Type::Null;
        case 1:
            return Type::Bool;
        case 2:
            return Type::Number;
        case 3:
            return Type::String;
        case 4:
            return Type::Array;
        default:
            return Type::Object;
    }
}

std::optional<bool> Value::as_bool() const {
    if (const bool* value = std::get_if<bool>(&m_data))
        return *value;
    return std::nullopt;
}

// The pointer refers to storage inside this Value, so it must not be used after the Value is
// assigned to or destroyed.
const Number* Value::as_number() const {
    return std::get_if<Number>(&m_data);
}

// No conversion is attempted: 1.0 and -1 both answer nothing, even though the first is a whole
// number.
std::optional<std::uint64_t> Value::as_u64() const {
    const Number* number = as_number();
    if (number == nullptr || number->kind != NumberKind::Unsigned)
        return std::nullopt;
    return number->unsigned_value;
}

std::optional<double> Value::as_double() const {
    const Number* number = as_number();
    if (number == nullptr)
        return std::nullopt;
    return number->float_value;
}

const std::string* Value::as_string() const {
    return std::get_if<std::string>(&m_data);
}

// Reading hands out the container even while other copies share it; no clone is made, so the const
// overload is the cheap one to call.
const Array* Value::as_array() const {
    const auto* array = std::get_if<std::shared_ptr<Array>>(&m_data);
    return array ? array->get() : nullptr;
}

const Object* Value::as_object() const {
    const auto* object = std::get_if<std::shared_ptr<Object>>(&m_data);
    return object ? object->get() : nullptr;
}

// Trees share nothing after a copy is changed: builders copy on write.
Array* Value::as_array() {
    // The clone is one level deep: nested arrays and objects stay shared until they are reached
    // through their own non-const accessor. Fetch the pointer again after copying the Value, since
    // one obtained before the copy writes into the container that both now share.
    auto* array = std::get_if<std::shared_ptr<Array>>(&m_data);
    if (array == nullptr)
        return nullptr;
    if (array->use_count() > 1)
        *array = std::make_shared<Array>(**array);
    return array->get();
}

Object* Value::as_object() {
    auto* object = std::get_if<std::shared_ptr<Object>>(&m_data);
    if (object == nullptr)
        return nullptr;
    if (object->use_count() > 1)
        *object = std::make_shared<Object>(**object);
    return object->get();
}

// A linear search, so with duplicate keys the earliest member wins. The result points into the
// object's vector and may dangle once set() appends another member.
const Value* Value::find(std::string_view key) const {
    const Object* object = as_object();
    if (object == nullptr)
        return nullptr;
    for (const Member& member : *object) {
        if (member.key == key)
            return &member.value;
    }
    return nullptr;
}

// Anything that is not an object, null included, is discarded and replaced by an empty object
// first. An existing key is not overwritten: after set("a", 1).set("a", 2) the object holds both
// members and find("a") gives 1.
Value& Value::set(std::string key, Value value) {
    if (!is_object())
        m_data = std::make_shared<Object>();
    // Going through as_object() detaches this value from its copies before the append. It also
    // makes v.set("k", v) work: the parameter is a second owner, so the object is cloned and does
    // not end up containing itself.
    as_object()->push_back(Member{std::move(key), std::move(value)});
    return *this;
}

// As with set(), a value of another type is dropped and becomes an empty array, so pushing onto a
// default-constructed Value starts a list.
Value& Value::push(Value value) {
    if (!is_array())
        m_data = std::make_shared<Array>();
    as_array()->push_back(std::move(value));
    return *this;
}

// Object members are compared in order, so {"a":1,"b":2} differs from {"b":2,"a":1}. Numbers must
// agree in kind as well, so 1 and 1.0 are unequal.
bool operator==(const Value& a, const Value& b) {
    if (a.type() != b.type())
        return false;
    // The types are known to match here, which is what makes it valid to dereference the
    // accessors' results below without a check.
    switch (a.type()) {
        case Type::Null:
            return true;
        case Type::Bool:
            return a.as_bool() == b.as_bool();
        case Type::Number:
            return *a.as_number() == *b.as_number();
        case Type::String:
            return *a.as_string() == *b.as_string();
        case Type::Array:
            return *a.as_array() == *b.as_array();
        case Type::Object:
            return *a.as_object() == *b.as_object();
    }
    return false;
}

// Reports the key whose repetition is met first: for the keys a, b, b, a the answer is b. Both
// branches give the same answer. Objects nested in the members are not examined, so a caller who
// wants them checked has to descend itself.
std::optional<std::string> first_duplicate_key(const Object& object) {
    // Small objects are the rule; a set only pays off past a handful of members.
    if (object.size() <= 8) {
        for (std::size_t i = 1; i < object.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (object[i].key == object[j].key)
                    return object[i].key;
            }
        }
        return std::nullopt;
    }
    // The views point at the keys inside `object`, which stays unchanged while the set lives, so
    // no key is copied until a duplicate is returned.
    std::set<std::string_view> seen;
    for (const Member& member : object) {
        if (!seen.insert(member.key).second)
            return member.key;
    }
    return std::nullopt;
}

namespace {

// Holds a view of the text, not a copy, so the text must outlive the parser. An instance is good
// for one document, as nothing resets the cursor.
class Parser {
  public:
    Parser(std::string_view text, ParseLimits limits) : m_text(text), m_limits(limits) {}

    Result<Value> parse_document() {
        skip_white_space();
        TRY_ASSIGN(Value value, parse_value(0));
        skip_white_space();
        // The value may end before the text does: in "1 2" the number stops at the space, the
        // white space is skipped and the cursor rests on the 2, giving an error at column 3.
        if (m_at != m_text.size())
            return error("trailing characters");
        return value;
    }

  private:
    // Picks the construct from its first byte; callers skip white space beforehand. `depth` is the
    // number of arrays and objects already open around this value.
    Result<Value> parse_value(std::size_t depth) {
        if (at_end())
            return error_at_end("EOF while parsing a value");
        switch (peek()) {
            case '{':
                return parse_object(depth);
            case '[':
                return parse_array(depth);
            case '"': {
                TRY_ASSIGN(std::string text, parse_string());
                return Value(std::move(text));
            }
            case 't':
                return parse_literal("true", Value(true));
            case 'f':
                return parse_literal("false", Value(false));
            case 'n':
                return parse_literal("null", Value());
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
                    return parse_number();
                return error("expected value");
        }
    }

    // The caller has looked at the first letter only, so the word is compared from its start. A
    // cut-off "nul" is an EOF error, while "nulx" fails on the x. "nullx" passes here and is
    // refused by whoever looks at the next byte.
    Result<Value> parse_literal(std::string_view word, Value value) {
        for (char expected : word) {
            if (at_end())
                return error_at_end("EOF while parsing a value");
            if (peek() != expected)
                return error("expected value");
            ++m_at;
        }
        return value;
    }

    Result<Value> parse_object(std::size_t depth) {
        // Checked before the bracket is consumed, so the error points at it. With max_depth 128
        // the container opened at depth 127 is accepted and the next one inside it refused; a
        // limit of 0 leaves room for scalars alone. This also bounds the recursion of the parser
        // itself.
        if (depth + 1 > m_limits.max_depth)
            return error("recursion limit exceeded");
        ++m_at;  // '{'
        Object members;
        skip_white_space();
        // The empty object is handled outside the loop so that a closing brace is not accepted
        // after a comma: {"a":1,} returns to the top of the loop and fails with "key must be a
        // string".
        if (!at_end() && peek() == '}') {
            ++m_at;
            return Value(std::move(members));
        }
        while (true) {
            skip_white_space();
            if (at_end())
                return error_at_end("EOF while parsing an object");
            if (peek() != '"')
                return error("key must be a string");
            TRY_ASSIGN(std::string key, parse_string());
            skip_white_space();
            if (at_end())
                return error_at_end("EOF while parsing an object");
            if (peek() != ':')
                return error("expected `:`");
            ++m_at;
            skip_white_space();
            TRY_ASSIGN(Value value, parse_value(depth + 1));
            members.push_back(Member{std::move(key), std::move(value)});
            skip_white_space();
            if (at_end())
                return error_at_end("EOF while parsing an object");
            if (peek() == ',') {
                ++m_at;
                continue;
            }
            if (peek() == '}') {
                ++m_at;
                return Value(std::move(members));
            }
            return error("expected `,` or `}`");
        }
    }

    Result<Value> parse_array(std::size_t depth) {
        if (depth + 1 > m_limits.max_depth)
            return error("recursion limit exceeded");
        ++m_at;  // '['
        Array values;
        skip_white_space();
        // Same arrangement as for objects: "[]" is accepted here, while in "[1,]" the bracket
        // after the comma reaches parse_value() and is refused with "expected value".
        if (!at_end() && peek() == ']') {
            ++m_at;
            return Value(std::move(values));
        }
        while (true) {
            skip_white_space();
            // A text that ends right after "[" or a comma is reported by this call as an EOF in a
            // value; the list message further down is for a text that ends after an element.
            TRY_ASSIGN(Value value, parse_value(depth + 1));
            values.push_back(std::move(value));
            skip_white_space();
            if (at_end())
                return error_at_end("EOF while parsing a list");
            if (peek() == ',') {
                ++m_at;
                continue;
            }
            if (peek() == ']') {
                ++m_at;
                return Value(std::move(values));
            }
            return error("expected `,` or `]`");
        }
    }

    // Walks the JSON grammar first and converts the exact slice afterwards. The scan is needed
    // because from_chars is more lenient: it would take "01" as 1, for instance.
    Result<Value> parse_number() {
        const std::size_t start = m_at;
        const bool negative = peek() == '-';
        if (negative)
            ++m_at;
        if (at_end())
            return error_at_end("EOF while parsing a value");
        if (peek() == '0') {
            ++m_at;
            // A leading zero must stand alone before any fraction or exponent, so "01" fails on
            // its second character while "0.1" goes on.
            if (!at_end() && is_digit(peek()))
                return error("invalid number");
        } else if (is_digit(peek())) {
            while (!at_end() && is_digit(peek()))
                ++m_at;
        } else {
            return error("invalid number");
        }
        bool integral = true;
        if (!at_end() && peek() == '.') {
            integral = false;
            ++m_at;
            if (at_end())
                return error_at_end("EOF while parsing a value");
            if (!is_digit(peek()))
                return error("invalid number");
            while (!at_end() && is_digit(peek()))
                ++m_at;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            // An exponent makes the number a Float even when its value is whole, so "1e2" does not
            // answer as_u64().
            integral = false;
            ++m_at;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++m_at;
            if (at_end())
                return error_at_end("EOF while parsing a value");
            if (!is_digit(peek()))
                return error("invalid number");
            while (!at_end() && is_digit(peek()))
                ++m_at;
        }
        const std::string_view text = m_text.substr(start, m_at - start);

        Number number;
        number.kind = NumberKind::Float;
        // When the digits do not fit in 64 bits, from_chars reports an error and leaves the field
        // at zero, and the kind stays Float. 18446744073709551616 is therefore not an error but
        // survives as the nearest double.
        if (integral && !negative) {
            auto [end, ec] =
                std::from_chars(text.data(), text.data() + text.size(), number.unsigned_value);
            if (ec == std::errc())
                number.kind = NumberKind::Unsigned;
        } else if (integral) {
            auto [end, ec] =
                std::from_chars(text.data(), text.data() + text.size(), number.signed_value);
            if (ec == std::errc())
                number.kind = NumberKind::Signed;
        }
        // The double is always filled; from_chars rounds to nearest and reports overflow.
        auto [end, ec] =
            std::from_chars(text.data(), text.data() + text.size(), number.float_value);
        if (ec == std::errc::result_out_of_range) {
            // A negative exponent underflows towards zero, which a double holds well enough;
            // anything else overflows and cannot be held.
            const std::size_t exponent = text.find_first_of("eE");
            const bool underflow = exponent != std::string_view::npos &&
                                   exponent + 1 < text.size() && text[exponent + 1] == '-';
            if (!underflow) {
                // The scan has already moved past the number; stepping back makes the error name
                // its first byte.
                m_at = start;
                return error("number out of range");
            }
            number.float_value = negative ? -0.0 : 0.0;
        } else if (ec != std::errc()) {
            m_at = start;
            return error("invalid number");
        }
        return Value(number);
    }

    // Alternates between copying a run of plain bytes and dealing with the byte that ended the
    // run: closing quote, control character, multi-byte UTF-8 or escape. The result is the decoded
    // text without quotes.
    Result<std::string> parse_string() {
        ++m_at;  // opening quote
        std::string out;
        while (true) {
            // Copy the run of plain ASCII in one go; strings are mostly plain.
            const std::size_t run_start = m_at;
            while (!at_end()) {
                // The cast matters where char is signed: bytes from 0x80 up would otherwise be
                // negative and be taken for control characters.
                const unsigned char c = static_cast<unsigned char>(peek());
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                    break;
                ++m_at;
            }
            out.append(m_text.substr(run_start, m_at - run_start));
            if (at_end())
                return error_at_end("EOF while parsing a string");
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++m_at;
                return out;
            }
            if (c < 0x20)
                return error("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                const Utf8Sequence sequence = utf8_sequence(m_text, m_at);
                if (!sequence.well_formed)
                    return error("invalid UTF-8");
                // Raw non-ASCII text is checked one sequence at a time and then copied byte for
                // byte, with no decoding and re-encoding.
                out.append(m_text.substr(m_at, sequence.length));
                m_at += sequence.length;
                continue;
            }
            TRY(parse_escape(out));
        }
    }

    // Entered with the cursor on the backslash; appends the decoded character to `out`.
    Result<> parse_escape(std::string& out) {
        ++m_at;  // backslash
        if (at_end())
            return error_at_end("EOF while parsing a string");
        const char c = peek();
        ++m_at;
        switch (c) {
            case '"':
                out.push_back('"');
                return {};
            case '\\':
                out.push_back('\\');
                return {};
            case '/':
                out.push_back('/');
                return {};
            case 'b':
                out.push_back('\b');
                return {};
            case 'f':
                out.push_back('\f');
                return {};
            case 'n':
                out.push_back('\n');
                return {};
            case 'r':
                out.push_back('\r');
                return {};
            case 't':
                out.push_back('\t');
                return {};
            case 'u':
                break;
            default:
                // The cursor has passed the letter after the backslash, so it goes back one for
                // the error to point at that letter.
                --m_at;
                return error("invalid escape");
        }
        TRY_ASSIGN(std::uint32_t code, parse_hex4());
        if (code >= 0xDC00 && code <= 0xDFFF)
            return error("lone trailing surrogate in hex escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (m_at + 1 >= m_text.size() || m_text[m_at] != '\\' || m_text[m_at + 1] != 'u')
                return error("lone leading surrogate in hex escape");
            m_at += 2;
            TRY_ASSIGN(std::uint32_t low, parse_hex4());
            if (low < 0xDC00 || low > 0xDFFF)
                return error("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
        return {};
    }

    // Reads exactly four digits of either case, so the result is at most 0xFFFF; "00e9" gives 14 *
    // 16 + 9 = 233. A wrong digit is left unread, so the error points at it.
    Result<std::uint32_t> parse_hex4() {
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return error_at_end("EOF while parsing a string");
            const char c = peek();
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return error("invalid escape");
            code = code * 16 + static_cast<std::uint32_t>(digit);
            ++m_at;
        }
        return code;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool at_end() const { return m_at >= m_text.size(); }
    // Does not check bounds; at_end() must have been false at the current position.
    char peek() const { return m_text[m_at]; }

    void skip_white_space() {
        while (!at_end()) {
            const char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                break;
            ++m_at;
        }
    }

    // Place of the byte at `offset`: lines start at 1, columns are 1-based byte counts.
    // At the end of the text the column is that of the last byte read.
    tl::unexpected<Error> error_at(std::string_view what, std::size_t offset) const {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < offset && i < m_text.size(); ++i) {
            if (m_text[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        const std::size_t column = offset - line_start + 1;
        return fail(std::string(what) + " at line " + std::to_string(line) + " column " +
                    std::to_string(column));
    }
    // Reports the place of the cursor, so a method must leave m_at on the offending byte before
    // calling this.
    tl::unexpected<Error> error(std::string_view what) const { return error_at(what, m_at); }
    tl::unexpected<Error> error_at_end(std::string_view what) const {
        // "EOF while parsing" points at the last byte, or column 0 for an empty text.
        if (m_text.empty())
            return fail(std::string(what) + " at line 1 column 0");
        // The empty text has been dealt with above, so the subtraction cannot wrap around. For
        // "[1" the place given is column 2.
        return error_at(what, m_text.size() - 1);
    }

    std::string_view m_text;
    ParseLimits m_limits;
    std::size_t m_at = 0;
};

// The line break comes before the indentation, ahead of an element or closing bracket, which is
// why pretty output has none at its very end.
void write_indent(std::string& out, std::size_t depth) {
    out.push_back('\n');
    out.append(depth * 2, ' ');
}

// `depth` is the nesting level of `value` itself: its elements are indented one level deeper and
// its closing bracket returns to `depth`.
void write_value(std::string& out, const Value& value, Style style, std::size_t depth) {
    switch (value.type()) {
        case Type::Null:
            out += "null";
            return;
        case Type::Bool:
            out += *value.as_bool() ? "true" : "false";
            return;
        case Type::Number: {
            const Number& number = *value.as_number();
            // Integers are written from their own fields, not from the double, so
            // 18446744073709551615 comes out with all its digits.
            switch (number.kind) {
                case NumberKind::Unsigned:
                    out += std::to_string(number.unsigned_value);
                    return;
                case NumberKind::Signed:
                    out += std::to_string(number.signed_value);
                    return;
                case NumberKind::Float:
                    out += format_double(number.float_value);
                    return;
            }
            return;
        }
        case Type::String:
            out += quote(*value.as_string());
            return;
        case Type::Array: {
            const Array& array = *value.as_array();
            out.push_back('[');
            for (std::size_t i = 0; i < array.size(); ++i) {
                if (i > 0)
                    out.push_back(',');
                if (style == Style::Pretty)
                    write_indent(out, depth + 1);
                write_value(out, array[i], style, depth + 1);
            }
            // An empty array skips this line break and stays "[]" in the pretty style too.
            if (style == Style::Pretty && !array.empty())
                write_indent(out, depth);
            out.push_back(']');
            return;
        }
        case Type::Object: {
            const Object& object = *value.as_object();
            out.push_back('{');
            // Members are written in stored order, duplicates included, so a parsed object keeps
            // its order when written back.
            for (std::size_t i = 0; i < object.size(); ++i) {
                if (i > 0)
                    out.push_back(',');
                if (style == Style::Pretty)
                    write_indent(out, depth + 1);
                out += quote(object[i].key);
                out += style == Style::Pretty ? ": " : ":";
                write_value(out, object[i].value, style, depth + 1);
            }
            if (style == Style::Pretty && !object.empty())
                write_indent(out, depth);
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

// The returned tree owns copies of its strings, so `text` need not outlive the call.
Result<Value> parse(std::string_view text, ParseLimits limits) {
    return Parser(text, limits).parse_document();
}

std::string serialize(const Value& value, Style style) {
    std::string out;
    write_value(out, value, style, 0);
    return out;
}

// Works byte by byte and does not check the encoding: bytes from 0x80 up are copied as they are,
// so the output is valid UTF-8 only if `text` was.
std::string quote(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Without the cast a signed char would make non-ASCII bytes compare below 0x20 and
                // be escaped one by one.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[(c >> 4) & 0xF]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string format_double(double value) {
    if (!std::isfinite(value))
        return "null";
    char buffer[64];
    // This overload of to_chars picks the shortest form that reads back exactly. That takes far
    // fewer than 64 characters for a double, so `ec` is not examined.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    // Without a point or exponent the text would read back as an integer: 1 becomes "1.0". A
    // result such as "1e+30" already parses as Float and is left alone.
    if (text.find_first_of(".eE") == std::string::npos)
        text += ".0";
    return text;
}

}  // namespace ombrelune::json
