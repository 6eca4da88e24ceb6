/*
 * Checks FormatHTTPDate against a known date and the epoch. RequestCookie is run on table cases
 * covering splitting, several headers, empty and quoted values, skipping an invalid value,
 * exact-case names and surrounding whitespace.
 */
#include "servicekit/server/cookie.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmo::server {
namespace {

using namespace std::chrono_literals;

// Needs no timezone setup, because formatting always goes through UTC.
TEST(HTTPDate, IMFFixdate) {
  EXPECT_EQ(
      FormatHTTPDate(std::chrono::sys_days{std::chrono::year{2006} / 1 / 2} + 15h + 4min + 5s),
      "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(FormatHTTPDate(TimePoint{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(RequestCookie, FindsTheNamedCookie) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"other=1"}, std::nullopt},
      {{"refresh_token=abc"}, "abc"},
      {{"a=1; refresh_token=abc; b=2"}, "abc"},
      {{"a=1", "refresh_token=second"}, "second"},
      {{"refresh_token="}, ""},
      {{"refresh_token=\"quoted\""}, "quoted"},
      {{"refresh_token=bad\\value; refresh_token=good"}, "good"},
      {{"Refresh_Token=abc"}, std::nullopt},  // names are case-sensitive
      {{"  refresh_token=abc  ;"}, "abc"},
  };
  for (const auto& c : cases) {
    // Only the first header labels the trace, which is enough to tell the cases apart.
    SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers[0]);
    Request r;
    for (const auto& h : c.headers) r.headers.Add("Cookie", h);
    EXPECT_EQ(RequestCookie(r, "refresh_token"), c.want);
  }
}

}  // namespace
}  // namespace velmo::server
