#include "servicekit/server/http.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace velmo::server {
namespace {

using namespace std::chrono_literals;

TEST(FormatHTTPDate, IMFFixdateInGMTWholeSeconds) {
  EXPECT_EQ(FormatHTTPDate(std::chrono::sys_days{std::chrono::year{2006} / 1 / 2} + 15h + 4min +
                           5s + 999ms),
            "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(FormatHTTPDate(TimePoint{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(
      FormatHTTPDate(std::chrono::sys_days{std::chrono::year{2026} / 12 / 31} + 23h + 59min + 59s),
      "Thu, 31 Dec 2026 23:59:59 GMT");
}

}  // namespace
}  // namespace velmo::server
