#include "base/error.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

inline constexpr Error ErrA{"a failed"};
inline constexpr Error ErrSameText{"a failed"};

Result<int> half(int v) {
  if (v % 2 != 0) return ErrA;
  return v / 2;
}

TEST(Status, IdentityNotText) {
  Status s = ErrA;
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(Is(s, ErrA));
  EXPECT_FALSE(Is(s, ErrSameText));
  EXPECT_EQ(s.message(), "a failed");
}

TEST(Status, WrapKeepsIdentityAndCode) {
  Status s = Status::Message("duplicate key", "23505").Wrap("insert identity");
  EXPECT_EQ(s.message(), "insert identity: duplicate key");
  EXPECT_EQ(s.code(), "23505");
  EXPECT_FALSE(s.ok());
  Status w = Status(ErrA).Wrap("outer").Wrap("outermost");
  EXPECT_TRUE(Is(w, ErrA));
  EXPECT_EQ(w.message(), "outermost: outer: a failed");
}

TEST(Result, ValueOrFailure) {
  auto ok = half(4);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  EXPECT_TRUE(ok.status().ok());
  auto bad = half(3);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad, ErrA));
}

}  // namespace
}  // namespace velmo
