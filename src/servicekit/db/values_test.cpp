/*
 * Checks the database value helpers against tables of inputs. It covers reading the affected-row
 * count from a command tag, and splitting pool_max_conns out of URL-style and key=value connection
 * strings. It also covers the text forms of timestamps, text arrays and hex bytea. Each table loop
 * sets SCOPED_TRACE to the input, so a failing case names itself.
 */
#include <gtest/gtest.h>

#include "servicekit/db/connection.hpp"
#include "servicekit/db/internal.hpp"

namespace velmo::db {
namespace {

// Only the last number of the tag counts, so "INSERT 0 1" gives 1. A tag with no number, or an
// empty one, gives 0.
TEST(ResultTest, RowsAffectedReadsTheTrailingNumber) {
  struct Case {
    std::string tag;
    int64_t want;
  } cases[] = {
      {"UPDATE 3", 3}, {"UPDATE 0", 0}, {"INSERT 0 1", 1},       {"DELETE 0", 0},
      {"BEGIN", 0},    {"", 0},         {"SELECT 12345", 12345},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(Result(c.tag).RowsAffected(), c.want);
  }
}

// The key is removed together with its separator, so the remaining parameters stay joined by one
// '&'. In key=value form, spaces around '=' are accepted and a quoted value keeps its space. With
// no key, max_conns falls back to DefaultMaxConns().
TEST(PoolSettingsTest, PoolMaxConnsIsTakenOutOfTheString) {
  struct Case {
    std::string in, conninfo;
    int max;
  } cases[] = {
      {"postgres://u@h:5432/db?pool_max_conns=7", "postgres://u@h:5432/db", 7},
      {"postgres://u@h/db?sslmode=disable&pool_max_conns=3&application_name=x",
       "postgres://u@h/db?sslmode=disable&application_name=x", 3},
      {"postgresql://h/db", "postgresql://h/db", detail::DefaultMaxConns()},
      {"host=h pool_max_conns = 5 dbname='a b'", "host=h dbname='a b'", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto s = detail::ParsePoolSettings(c.in);
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(s->conninfo, c.conninfo);
    EXPECT_EQ(s->max_conns, c.max);
  }
}

// Zero, a non-number, a key without a value, an unknown query parameter and an unterminated quote
// are all rejected. NewPostgresPool rejects the same strings.
TEST(PoolSettingsTest, UnusableStringsFail) {
  for (std::string in :
       {"postgres://h/db?pool_max_conns=0", "postgres://h/db?pool_max_conns=x",
        "host=h pool_max_conns", "nonsense", "postgres://h/db?nokey=1", "host='unterminated"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(detail::ParsePoolSettings(in).ok());
    EXPECT_FALSE(NewPostgresPool(in).ok());
  }
}

// Formatting keeps microseconds and drops anything finer: adding 789 ns still prints .123456. A
// point before the epoch prints its fraction as a positive .999999.
TEST(ValuesTest, TimestampsKeepMicroseconds) {
  using namespace std::chrono;
  const TimePoint t = sys_days{2026y / 12 / 15} + 12h + 23min + 34s + 123456us;
  EXPECT_EQ(detail::FormatTimestamp(t), "2026-12-15 12:23:34.123456+00");
  EXPECT_EQ(detail::FormatTimestamp(t + 789ns), "2026-12-15 12:23:34.123456+00");
  EXPECT_EQ(detail::FormatTimestamp(sys_days{1969y / 12 / 31} + 999999us),
            "1969-12-31 00:00:00.999999+00");
  // Parsing subtracts the offset to reach UTC: 14:23 at +02 and 07:53 at -04:30 both give 12:23.
  // No offset is read as UTC, no fraction gives the whole second, and a bare date gives midnight.
  struct Case {
    std::string text;
    TimePoint want;
  } cases[] = {
      {"2026-12-15 12:23:34.123456+00", t},          {"2026-12-15 12:23:34.123456", t},
      {"2026-12-15 14:23:34.123456+02", t},          {"2026-12-15 07:53:34.123456-04:30", t},
      {"2026-12-15T12:23:34.1234567Z", TimePoint{}},  // Z is not what the server writes
      {"2026-12-15 12:23:34+00", t - 123456us},      {"2026-12-15", sys_days{2026y / 12 / 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = detail::ParseTimestamp(c.text);
    // An empty TimePoint marks an input that must be rejected, so no case can expect the epoch
    // itself.
    if (c.want == TimePoint{}) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ValuesTest, TextArraysRoundTrip) {
  // The items include an empty string, the word NULL and braces, which only survive a round trip
  // if every element is quoted.
  const std::vector<std::string> items = {"a", "b c", "q\"uote", "back\\slash", "", "NULL", "{x}"};
  const std::string text = detail::FormatTextArray(items);
  EXPECT_EQ(text, R"({"a","b c","q\"uote","back\\slash","","NULL","{x}"})");
  auto back = detail::ParseTextArray(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, items);
  EXPECT_EQ(detail::ParseTextArray("{}"), std::vector<std::string>{});
  EXPECT_EQ(detail::ParseTextArray("{a,b}"), (std::vector<std::string>{"a", "b"}));
  // An unquoted NULL is refused rather than read as text. Nested arrays and an unterminated quote
  // are refused too.
  EXPECT_FALSE(detail::ParseTextArray("{a,NULL}").has_value());
  EXPECT_FALSE(detail::ParseTextArray("{{a},{b}}").has_value());
  EXPECT_FALSE(detail::ParseTextArray("{\"a}").has_value());
}

TEST(ValuesTest, ByteaHex) {
  // The literal is split so that "\xff" and "A" stay two characters; written together, the hex
  // escape would swallow the A.
  EXPECT_EQ(detail::ParseByteaHex("\\x00ff41"), std::string("\0\xff"
                                                            "A",
                                                            3));
  EXPECT_EQ(detail::ParseByteaHex("\\x"), std::string());
  // Two hex digits are needed per byte and the \x prefix is required, so an odd digit count, no
  // prefix or non-hex digits all fail.
  EXPECT_FALSE(detail::ParseByteaHex("\\x0").has_value());
  EXPECT_FALSE(detail::ParseByteaHex("00").has_value());
  EXPECT_FALSE(detail::ParseByteaHex("\\xzz").has_value());
}

}  // namespace
}  // namespace velmo::db
