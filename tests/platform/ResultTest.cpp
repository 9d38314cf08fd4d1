/*
 * Checks that a result holds either a value or the text of a failure, including move-only, void
 * and string values.
 */
#include "platform/foundation/Result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

korv::Result<std::unique_ptr<int>> make(bool ok) {
  if (!ok) return korv::Failure{"no value"};
  return std::make_unique<int>(7);
}

// Zero passes; only a negative n fails, with the number in its reason.
korv::Result<void> check(int n) {
  if (n < 0) return korv::Failure{"negative: " + std::to_string(n)};
  return {};
}

TEST(ResultTest, HoldsAMoveOnlyValueOrItsReason) {
  auto good = make(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(**good, 7);
  // The rvalue call lets the unique_ptr, which cannot be copied, move out.
  std::unique_ptr<int> taken = std::move(good).value();
  EXPECT_EQ(*taken, 7);

  auto bad = make(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "no value");
}

TEST(ResultTest, VoidResultCarriesOnlyTheReason) {
  EXPECT_TRUE(check(1));
  auto failed = check(-2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "negative: -2");
}

TEST(ResultTest, AStringValueIsNotMistakenForAFailure) {
  // Value and reason are both text here, so only the Failure wrapper marks a failure.
  korv::Result<std::string> text = std::string("reason-like text");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "reason-like text");
  EXPECT_EQ(text->size(), 16u);
  korv::Result<std::string> missing = korv::Failure{"gone"};
  EXPECT_EQ(missing.value_or("fallback"), "fallback");
}

}  // namespace
