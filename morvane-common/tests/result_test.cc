/*
 * Checks that a Result holds either a value or an error: KEL_TRY passes a failed step's error up
 * to the caller, a move-only value can be taken out, and reading the side that is not held throws
 * FatalError.
 */
#include "morvane-common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace morvane::common {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return err(std::string("not a digit"));
  return c - '0';
}

Result<int, std::string> sum_two(char a, char b) {
  int x = KEL_TRY(parse_digit(a));
  // For '3' and 'x' sum_two returns here with parse_digit's error, before any sum is made.
  int y = KEL_TRY(parse_digit(b));
  return x + y;
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(*sum_two('3', '4'), 7);
  auto bad = sum_two('3', 'x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(5);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

TEST(Result, WrongSideAccessIsFatal) {
  Result<int, std::string> r = err(std::string("e"));
  EXPECT_THROW((void)r.value(), FatalError);
  Result<int, std::string> g = 1;
  EXPECT_THROW((void)g.error(), FatalError);
}

}  // namespace
}  // namespace morvane::common
