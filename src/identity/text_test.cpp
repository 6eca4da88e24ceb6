/*
 * Table test of CleanEmail: each raw input is either accepted with its surrounding Unicode white
 * space trimmed, or refused as a whole; an accepted result must match byte for byte.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "identity/identity.hpp"

namespace velmo::identity {
namespace {

TEST(CleanEmailTest, TrimsAndRefusesWhatIsNotOneAddress) {
  // Exactly kMaxEmailBytes long: the seven bytes of "@x.test" plus kMaxEmailBytes - 7 letters. One
  // more byte crosses the limit, while surrounding spaces do not, because they are trimmed before
  // the length check.
  const std::string longest = std::string(kMaxEmailBytes - 7, 'a') + "@x.test";
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  } cases[] = {
      {"Bob@Example.com", "Bob@Example.com"},
      {" \t bob@example.com\r\n", "bob@example.com"},
      {"\u00a0bob@example.com\u3000", "bob@example.com"},
      {"bj\u00f6rn@exampl\u00e9.test", "bj\u00f6rn@exampl\u00e9.test"},
      {longest, longest},
      {longest + "x", std::nullopt},
      {" " + longest + " ", longest},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"bob.example.com", std::nullopt},
      {"bob@@example.com", std::nullopt},
      {"bob@example@com", std::nullopt},
      {"@example.com", std::nullopt},
      {"bob@", std::nullopt},
      {"bob smith@example.com", std::nullopt},
      {"bob@exa\tmple.com", std::nullopt},
      {"bob\u00a0smith@example.com", std::nullopt},
      {std::string("bob\0@example.com", 16), std::nullopt},
      {"bob\x01@example.com", std::nullopt},
      {"bob\x7f@example.com", std::nullopt},
      {"bob\u0085x@example.com", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::optional<std::string_view> got = CleanEmail(c.raw);
    // ASSERT ends the test at the first mismatch, so *c.want is only read when both sides hold a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace velmo::identity
