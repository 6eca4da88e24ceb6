#include "servicekit/server/cookie.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmo::server {
namespace {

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
    SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers[0]);
    Request r;
    for (const auto& h : c.headers) r.headers.Add("Cookie", h);
    EXPECT_EQ(RequestCookie(r, "refresh_token"), c.want);
  }
}

}  // namespace
}  // namespace velmo::server
