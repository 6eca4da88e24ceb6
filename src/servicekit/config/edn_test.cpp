/*
 * Tests ParseEdn against whole inputs. Accepted texts are compared as compact JSON from dump().
 * Rejected texts are compared by the full message, including line and column, with each case under
 * SCOPED_TRACE so a failure names its input.
 */
#include "servicekit/config/edn.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmo::config {
namespace {

TEST(ParseEdn, ReadsMapsOfKeywordsStringsAndIntegers) {
  const struct {
    std::string text;
    // Keys in the expected text are in sorted order, which is how dump() writes nlohmann::json
    // objects; for example, "hostname" comes before "port".
    std::string want;  // as compact JSON
  } cases[] = {
      {"{}", "{}"},
      {"{:a 1}", R"({"a":1})"},
      {" ; settings\n{:database {:url \"postgres://x\"} ,\n :http {:port 8080 :hostname \"h\"}}\n",
       R"({"database":{"url":"postgres://x"},"http":{"hostname":"h","port":8080}})"},
      {"{\"a\" -5 :b +7 :c 9N}", R"({"a":-5,"b":7,"c":9})"},
      {"{:a nil :b true :c false}", R"({"a":null,"b":true,"c":false})"},
      {"{:log-level \"trace\" :auth/issuer \"x\"}", R"({"auth/issuer":"x","log-level":"trace"})"},
      {R"({:s "q\"b\\n\n\t\u00e9\u20ac"})", R"({"s":"q\"b\\n\n\té€"})"},
      {"{:s \"two\nlines\"}", R"({"s":"two\nlines"})"},
      {"{:max 9223372036854775807 :min -9223372036854775808}",
       R"({"max":9223372036854775807,"min":-9223372036854775808})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseEdn(c.text);
    ASSERT_TRUE(v.ok()) << v.status().message();
    EXPECT_EQ(v->dump(), c.want);
  }
}

// The columns pin down where each error path leaves pos_: at the token start for bad values and
// keys, at the escape letter for a bad escape, and at the end of input for unterminated text.
TEST(ParseEdn, RejectsWithPosition) {
  std::string deep;
  // Forty nested maps exceed the 32-level limit. Each "{:a " is four bytes, so the 33rd brace
  // starts at byte 128, reported as column 129.
  for (int i = 0; i < 40; ++i) deep += "{:a ";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "edn: expected a map, found end of input at line 1, column 1"},
      {"[1 2]", "edn: expected a map at line 1, column 1"},
      {"{:a 1} {:b 2}", "edn: unexpected text after the map at line 1, column 8"},
      {"{:a 1", "edn: unterminated map at line 1, column 6"},
      {"{:a}", "edn: missing value for key at line 1, column 4"},
      {"{1 2}", "edn: map keys must be keywords or strings at line 1, column 2"},
      {"{: 1}", "edn: empty keyword at line 1, column 3"},
      {"{:a 1\n :a 2}", R"(edn: duplicate key "a" at line 2, column 2)"},
      {"{:a 1.5}", R"(edn: unsupported number "1.5" at line 1, column 5)"},
      {"{:a 0x10}", R"(edn: unsupported number "0x10" at line 1, column 5)"},
      {"{:a 99999999999999999999}", "edn: integer out of range at line 1, column 5"},
      {"{:a [1]}", "edn: unsupported value at line 1, column 5"},
      {"{:a :b}", R"(edn: unsupported value ":b" at line 1, column 5)"},
      {"{:a sym}", R"(edn: unsupported value "sym" at line 1, column 5)"},
      {"{:a \"x}", "edn: unterminated string at line 1, column 8"},
      {"{:a \"\\q\"}", "edn: invalid escape in string at line 1, column 7"},
      {"{:a \"\\u12\"}", "edn: invalid \\u escape at line 1, column 8"},
      {"{:a \"\\ud800\"}", "edn: invalid \\u escape at line 1, column 8"},
      {deep, "edn: maps nested too deeply at line 1, column 129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseEdn(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.status().message(), c.error);
  }
}

}  // namespace
}  // namespace velmo::config
