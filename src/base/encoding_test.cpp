/*
 * Checks the base helpers against fixed vectors and edge cases: unpadded URL-safe Base64, padded
 * standard Base64, version-4 UUIDs from two generators, RFC 3339 timestamps with nanosecond
 * fractions, SHA-256 with a constant-time comparison, and UTF-8 code-point counting. The decoders
 * are expected to refuse non-canonical input rather than repair it, so each test pairs good round
 * trips with inputs that must fail.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmo {
namespace {

// The good cases cover every tail length: 0, 1, 2 and 3 raw bytes encode to 0, 2, 3 and 4
// characters, and the last pair produces '-' and '_', where the URL alphabet differs from the
// standard one.
TEST(Base64URL, RoundTripsAndRejectsNonCanonical) {
  const struct {
    std::string raw;
    std::string enc;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enc);
    EXPECT_EQ(Base64URLEncode(c.raw), c.enc);
    auto back = Base64URLDecode(c.enc);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.raw);
  }
  // Each must fail for its own reason: padding is not accepted, one leftover character cannot hold
  // a whole byte, "Zh" sets unused bits, '+' and '/' belong to the standard alphabet, and a space
  // is never allowed.
  for (const char* bad : {"Zg==", "Z", "Zh", "Zm9v+", "Zm9v/", "Zm 9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64URLDecode(bad).has_value());
  }
}

// The decoder works four characters at a time with a separate tail; every length and every
// position of a bad character must behave the same.
TEST(Base64URL, EveryLengthAndPosition) {
  std::string raw;
  // Forty lengths pass through every tail length many times; raw grows by one byte per step, so at
  // step n it holds n bytes.
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    const std::string enc = Base64URLEncode(raw);
    EXPECT_EQ(Base64URLDecode(enc).value_or("?"), raw);
    for (size_t i = 0; i < enc.size(); ++i) {
      std::string bad = enc;
      // '=' is outside the URL alphabet and '\x80' is outside ASCII, so both must be refused
      // wherever they land, in a full quartet or in the tail.
      bad[i] = '=';
      EXPECT_FALSE(Base64URLDecode(bad).has_value()) << i;
      bad[i] = '\x80';
      EXPECT_FALSE(Base64URLDecode(bad).has_value()) << i;
    }
    // The multiply-and-add spreads the bytes over many values as char wraps, for example 11 at n=0
    // and 48 at n=1.
    raw += static_cast<char>(n * 37 + 11);
  }
  // Unused low bits of the last character must be zero, in both tail lengths.
  EXPECT_TRUE(Base64URLDecode("Zm9vYg").has_value());
  // With a two-character tail, 12 bits carry one byte and 4 bits are unused: 'g' leaves them zero,
  // 'h' sets the lowest.
  EXPECT_FALSE(Base64URLDecode("Zm9vYh").has_value());
  EXPECT_TRUE(Base64URLDecode("Zm9vYmE").has_value());
  // With a three-character tail, 2 bits are unused: 'E' leaves them zero, 'F' sets the lowest.
  EXPECT_FALSE(Base64URLDecode("Zm9vYmF").has_value());
}

// Standard Base64 must carry its padding: "YWI" lacks the '=' and "Y===" has a single data
// character, which cannot hold a byte.
TEST(Base64Std, Padding) {
  EXPECT_EQ(Base64Encode("user:pass"), "dXNlcjpwYXNz");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(*Base64Decode("YWI="), "ab");
  EXPECT_FALSE(Base64Decode("YWI").has_value());
  EXPECT_FALSE(Base64Decode("Y===").has_value());
}

TEST(UUID, VersionFourAndUnique) {
  // Both generators must pass the same checks; seen is rebuilt for each one.
  for (auto* generate : {&NewUUID, &NewPublicUUID}) {
    std::set<std::string> seen;
    // Threads of their own as well: each seeds its own generator.
    std::vector<std::string> other(100);
    std::thread t([&] {
      for (auto& u : other) u = generate();
    });
    for (int i = 0; i < 100; ++i) {
      const std::string u = generate();
      ASSERT_TRUE(IsUUID(u)) << u;
      // Index 14 holds the version digit and index 19 the variant digit, which must be 8, 9, a or
      // b.
      EXPECT_EQ(u[14], '4');
      EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
      seen.insert(u);
    }
    t.join();
    seen.insert(other.begin(), other.end());
    // 100 values from each thread, so 200 distinct strings means no repeats within or across
    // threads.
    EXPECT_EQ(seen.size(), 200u);
  }
  EXPECT_FALSE(IsUUID("not-a-uuid"));
  // Right shape, but 'g' is not a hex digit.
  EXPECT_FALSE(IsUUID("0000000g-0000-4000-8000-000000000000"));
}

TEST(Time, RFC3339Nano) {
  using namespace std::chrono;
  const TimePoint t = TimePoint(seconds(1700000000));
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20Z");
  // Trailing zeros are trimmed from the fraction: 120 ms prints ".12", 1 µs prints ".000001", and
  // a whole second prints no fraction at all.
  EXPECT_EQ(FormatRFC3339Nano(t + milliseconds(120)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339Nano(t + microseconds(1)), "2023-11-14T22:13:20.000001Z");
}

TEST(Digest, SHA256AndCompare) {
  EXPECT_EQ(HexEncode(SHA256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A shorter input compares unequal rather than matching as a prefix.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

// Every byte that cannot start or finish a valid sequence counts as one, so a cut-short three-byte
// sequence counts 2 and an out-of-range four-byte one counts 4.
TEST(CodePointCountTest, CountsCodePointsAndEachStrayByteOnce) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"", 0},
      {"abcdefg", 7},
      {"\xC3\xA9", 1},          // é
      {"\xE2\x82\xAC", 1},      // €
      {"\xF0\x9F\x94\x91", 1},  // a four-byte emoji
      {"\xFF", 1},              // never valid
      {"\xE2\x82", 2},          // cut short
      {"\xC0\xAF", 2},          // overlong "/"
      {"\xED\xA0\x80", 3},      // a surrogate
      {"\xF4\x90\x80\x80", 4},  // past U+10FFFF
      {"a\x80"
       "b",
       3},  // a lone continuation byte
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(CodePointCount(text), want);
  }
}

}  // namespace
}  // namespace velmo
