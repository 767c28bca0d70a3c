/*
 * Checks that TRY and TRY_ASSIGN hand a failure on to the caller unchanged, using small digit
 * parsers as the functions that can fail.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace ombrelune {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9')
        return fail(std::string("not a digit: ") + c);
    return c - '0';
}

Result<int> add_digits(char a, char b) {
    // On failure the macro returns from add_digits, so for 'y' and 'x' the second digit is not
    // parsed and the error names y.
    TRY_ASSIGN(int first, parse_digit(a));
    TRY_ASSIGN(int second, parse_digit(b));
    return first + second;
}

Result<> check_digit(char c) {
    // TRY drops the parsed value and passes on just the failure.
    TRY(parse_digit(c));
    return {};
}

TEST(Result, PropagatesTheFirstFailure) {
    EXPECT_EQ(add_digits('3', '4').value(), 7);
    auto bad = add_digits('3', 'x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "not a digit: x");
    EXPECT_EQ(add_digits('y', 'x').error().message(), "not a digit: y");
    EXPECT_TRUE(check_digit('1'));
    EXPECT_EQ(check_digit('z').error().message(), "not a digit: z");
}

}  // namespace
}  // namespace ombrelune
