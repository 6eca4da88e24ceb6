/*
 * Checks three pieces of request handling against fixed cases: the HTTP date text, the media type
 * read from a Content-Type value along with its two error kinds, and the form-body test built on
 * that reading. The table tests run each row under SCOPED_TRACE, so a failure names the input that
 * caused it.
 */
#include "servicekit/server/http.hpp"
#include "servicekit/server/media_type.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace velmo::server {
namespace {

using namespace std::chrono_literals;

TEST(FormatHTTPDate, IMFFixdateInGMTWholeSeconds) {
  // The extra 999ms shows that fractions of a second are dropped, not rounded: the text still ends
  // in 15:04:05.
  EXPECT_EQ(FormatHTTPDate(std::chrono::sys_days{std::chrono::year{2006} / 1 / 2} + 15h + 4min +
                           5s + 999ms),
            "Mon, 02 Jan 2006 15:04:05 GMT");
  // A default TimePoint formats as the Unix epoch.
  EXPECT_EQ(FormatHTTPDate(TimePoint{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(
      FormatHTTPDate(std::chrono::sys_days{std::chrono::year{2026} / 12 / 31} + 23h + 59min + 59s),
      "Thu, 31 Dec 2026 23:59:59 GMT");
}

TEST(ParseMediaType, LowerCasesTheTypeAndChecksItsParameters) {
  const struct {
    std::string_view value;
    std::string media;
    const Error* err;  // nullptr: well formed
  } cases[] = {
      {"application/json", "application/json", nullptr},
      {" Application/X-WWW-Form-Urlencoded ; charset=UTF-8", "application/x-www-form-urlencoded",
       nullptr},
      {"text/plain; charset=\"utf-8\";", "text/plain", nullptr},
      {"text/plain; charset=utf-8; charset=latin1", "text/plain", &ErrBadMediaParameter},
      {"text/plain; charset", "text/plain", &ErrBadMediaParameter},
      {"text/", "", &ErrBadMediaType},
      {"", "", &ErrBadMediaType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Status err;
    // The returned type is compared on every row, including rows with a bad parameter, where the
    // type is still returned.
    EXPECT_EQ(ParseMediaType(c.value, err), c.media);
    if (c.err == nullptr) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(Is(err, *c.err)) << err.message();
    }
  }
}

TEST(IsFormBody, OneRuleForEveryFormReader) {
  const struct {
    std::string_view content_type;
    bool form;
  } cases[] = {
      {"application/x-www-form-urlencoded", true},
      {"application/x-www-form-urlencoded; charset=utf-8", true},
      {"APPLICATION/X-WWW-FORM-URLENCODED", true},
      {"application/x-www-form-urlencoded; a=1; a=2", true},
      {"application/x-www-form-urlencodedjson", false},
      {"application/json", false},
      {"multipart/form-data; boundary=x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    Request r;
    if (!c.content_type.empty()) r.headers.Set("Content-Type", std::string(c.content_type));
    // "urlencodedjson" fails because the whole lower-cased type must equal the form type. "a=1;
    // a=2" still counts as a form because IsFormBody ignores the parameter error.
    EXPECT_EQ(IsFormBody(r), c.form);
  }
}

}  // namespace
}  // namespace velmo::server
