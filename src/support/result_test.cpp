/*
 * Checks that TRY leaves the enclosing function at the first failure, and that map_err lets it
 * carry an error into a function with another error type.
 */
#include "support/result.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

enum class ParseError { Empty, NotANumber };

Result<int, ParseError> parse(const std::string& s) {
  if (s.empty()) return err(ParseError::Empty);
  if (s.find_first_not_of("0123456789") != std::string::npos) return err(ParseError::NotANumber);
  return std::stoi(s);
}

Result<int, std::string> sum(const std::string& a, const std::string& b) {
  auto to_text = [](ParseError e) {
    return std::string(e == ParseError::Empty ? "empty" : "not a number");
  };
  // map_err is required because TRY returns the error as it is, and ParseError does not convert to
  // std::string.
  int x = TRY(parse(a).map_err(to_text));
  int y = TRY(parse(b).map_err(to_text));
  return x + y;
}

Result<void, ParseError> check(const std::string& s) {
  // Used as a statement, TRY drops the int and keeps only the error check.
  TRY(parse(s));
  return {};
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(sum("2", "40").value(), 42);
  EXPECT_EQ(sum("", "x").error(), "empty");
  EXPECT_EQ(sum("1", "x").error(), "not a number");
  EXPECT_TRUE(check("5").has_value());
  EXPECT_EQ(check("").error(), ParseError::Empty);
}

}  // namespace
}  // namespace support
