/*
 * Tests the error values and the macros in error.hpp. Identity is compared by address, not text;
 * Wrap keeps identity and code while prefixing context. A Result built from an OK Status still
 * reads as failed. The return macros evaluate their expression exactly once and stop at the first
 * failure.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velmo {
namespace {

inline constexpr Error ErrA{"a failed"};
// Same text as ErrA but a separate object, so Is must tell them apart.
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
  // The code rides along through Wrap even though the Status has no fixed identity.
  Status s = Status::Message("duplicate key", "23505").Wrap("insert identity");
  EXPECT_EQ(s.message(), "insert identity: duplicate key");
  EXPECT_EQ(s.code(), "23505");
  EXPECT_FALSE(s.ok());
  // Each Wrap prefixes the current message, so two wraps nest outermost first.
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

// EXPECT_DEBUG_DEATH expects the assert's text in debug builds and runs the block as ordinary
// checks otherwise.
TEST(ResultDeathTest, FromOkStatusIsAFailure) {
  // Debug builds stop at the mistake; others keep a failure that reads as one everywhere.
  EXPECT_DEBUG_DEATH(
      {
        Result<int> r(OkStatus());
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.status().ok());
        EXPECT_TRUE(Is(r, ErrResultFromOk));
      },
      "OK status");
}

// The macros under test, in the two kinds of function they are used in.
Status forward(const Status& s, int& reached) {
  VELMO_RETURN_IF_ERROR(s);
  ++reached;
  return OkStatus();
}

Result<std::string> forwardResult(Result<int> r, int& evaluated) {
  // The comma expressions count evaluations; a value runs both lines, giving 2, while a failure
  // returns from the first, giving 1.
  VELMO_RETURN_IF_ERROR((++evaluated, r));
  VELMO_ASSIGN_OR_RETURN(int v, (++evaluated, r));
  return std::to_string(v);
}

Status assignExisting(Result<std::unique_ptr<int>> r, std::unique_ptr<int>& into) {
  // Assigns into an existing variable through a move, so a move-only type works.
  VELMO_ASSIGN_OR_RETURN(into, std::move(r));
  return OkStatus();
}

TEST(ErrorMacros, ReturnFailuresAndPassValues) {
  int reached = 0;
  EXPECT_TRUE(forward(OkStatus(), reached).ok());
  EXPECT_EQ(reached, 1);
  Status wrapped = Status(ErrA).Wrap("ctx");
  Status failed = forward(wrapped, reached);
  EXPECT_TRUE(Is(failed, ErrA));
  EXPECT_EQ(failed.message(), "ctx: a failed");
  EXPECT_EQ(reached, 1);

  struct Case {
    const char* name;
    Result<int> in;
    const Error* want_err;
    const char* want;
    int want_evaluated;  // each expression runs once, and nothing after a failure
  };
  const Case cases[] = {
      {"value", 7, nullptr, "7", 2},
      {"failure", ErrA, &ErrA, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int evaluated = 0;
    Result<std::string> got = forwardResult(c.in, evaluated);
    EXPECT_EQ(evaluated, c.want_evaluated);
    if (c.want_err != nullptr) {
      EXPECT_TRUE(Is(got, *c.want_err));
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
    }
  }

  // A move-only value lands in an existing variable; a failure leaves it untouched.
  std::unique_ptr<int> into;
  ASSERT_TRUE(assignExisting(std::make_unique<int>(3), into).ok());
  ASSERT_NE(into, nullptr);
  EXPECT_EQ(*into, 3);
  // A failure returns before the assignment, so the 3 stored earlier survives.
  EXPECT_TRUE(Is(assignExisting(ErrA, into), ErrA));
  EXPECT_EQ(*into, 3);
}

}  // namespace
}  // namespace velmo
