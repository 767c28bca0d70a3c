#pragma once

// Result<T>: the value of an operation that can fail, or the Error that says why.
// Errors carry the text a user or a page will see; the program has no numeric error codes.

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace ombrelune {

class Error {
  public:
    explicit Error(std::string message) : m_message(std::move(message)) {}

    const std::string& message() const { return m_message; }

    friend bool operator==(const Error&, const Error&) = default;

  private:
    std::string m_message;
};

template <typename T = void>
using Result = tl::expected<T, Error>;

// Builds the failing side of a Result: `return fail("manifesto inválido");`
inline tl::unexpected<Error> fail(std::string message) {
    return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) {
    return tl::unexpected<Error>(std::move(error));
}

}  // namespace ombrelune

#define OMBRELUNE_CONCAT_INNER(a, b) a##b
#define OMBRELUNE_CONCAT(a, b) OMBRELUNE_CONCAT_INNER(a, b)

// TRY(expr): returns the error of a failed Result from the enclosing function.
#define TRY(expr)                                                    \
    do {                                                             \
        auto&& try_result_ = (expr);                                 \
        if (!try_result_)                                            \
            return ::tl::unexpected(std::move(try_result_).error()); \
    } while (false)

// TRY_ASSIGN(auto value, expr): declares `value` from a successful Result,
// or returns the error from the enclosing function.
#define TRY_ASSIGN(declaration, expr)                                                        \
    auto OMBRELUNE_CONCAT(try_assign_, __LINE__) = (expr);                                   \
    if (!OMBRELUNE_CONCAT(try_assign_, __LINE__))                                            \
        return ::tl::unexpected(std::move(OMBRELUNE_CONCAT(try_assign_, __LINE__)).error()); \
    declaration = std::move(*OMBRELUNE_CONCAT(try_assign_, __LINE__))
