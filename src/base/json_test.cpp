/*
 * Tests the JSON writer's escaping, its member ordering for ordered_json and json, and that Parse
 * reports bad text through its return value instead of throwing. The expected strings are the
 * exact bytes the writer must produce.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace velmo::json {
namespace {

TEST(JSONWriter, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Invalid UTF-8: stray continuation, truncated sequence, overlong form, surrogate, >
      // U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// rec keeps insertion order, zeta before alpha, while the nested json map comes out sorted, a
// before b.
TEST(JSONWriter, KeepsRecordOrderAndSortsMaps) {
  nlohmann::ordered_json rec;
  rec["zeta"] = 1;
  rec["alpha"] = "a<b";
  rec["list"] = {true, nullptr, 1.5};
  nlohmann::json map;
  map["b"] = 2;
  map["a"] = 1;
  rec["map"] = map;
  EXPECT_EQ(Encode(rec),
            R"({"zeta":1,"alpha":"a\u003cb","list":[true,null,1.5],"map":{"a":1,"b":2}})");
  EXPECT_EQ(Encode(nlohmann::json::object()), "{}");
  EXPECT_EQ(Encode(nlohmann::json::array()), "[]");
}

TEST(JSONWriter, KeysAreEscapedToo) {
  nlohmann::json m;
  m["<k>"] = "v";
  EXPECT_EQ(Encode(m), R"({"\u003ck\u003e":"v"})");
}

TEST(JSONParse, RejectsWithoutThrowing) {
  nlohmann::json out;
  EXPECT_TRUE(Parse(R"({"a":1})", out));
  EXPECT_EQ(out["a"], 1);
  // Covers empty input, unclosed and incomplete values, a bare misspelled literal, a trailing
  // comma and invalid UTF-8.
  for (const char* bad : {"", "{", "{\"a\":}", "nul", "[1,]", "\xff"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Parse(bad, out));
  }
}

}  // namespace
}  // namespace velmo::json
