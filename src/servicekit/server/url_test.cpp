/*
 * Checks decoding and encoding against tables of inputs, round trips of escaping through
 * unescaping, and ParseQuery's rules for order, repeats and errors. It also covers SplitTarget on
 * origin and absolute forms, and checks that SetTarget keeps the raw and decoded paths apart.
 */
#include "servicekit/server/url.hpp"

#include <gtest/gtest.h>

namespace velmo::server {
namespace {

TEST(UnescapeTest, PathAndQuery) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view path;   // PathUnescape
    std::string_view query;  // QueryUnescape
  };
  // Each input runs through both decoders, which agree on everything except '+'. The last four
  // inputs are endings and digits that must fail.
  const Case cases[] = {
      {"", true, "", ""},
      {"abc", true, "abc", "abc"},
      {"a%20b", true, "a b", "a b"},
      {"a+b", true, "a+b", "a b"},
      {"%2e%2E%2f", true, "../", "../"},
      {"%C3%A9", true, "\xC3\xA9", "\xC3\xA9"},
      {"%00", true, std::string_view("\0", 1), std::string_view("\0", 1)},
      {"%", false, "", ""},
      {"%4", false, "", ""},
      {"%zz", false, "", ""},
      {"ab%g0", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = PathUnescape(c.in);
    auto q = QueryUnescape(c.in);
    ASSERT_EQ(p.ok(), c.ok);
    ASSERT_EQ(q.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*p, c.path);
      EXPECT_EQ(*q, c.query);
    } else {
      EXPECT_TRUE(Is(p, ErrInvalidEscape));
      EXPECT_TRUE(Is(q, ErrInvalidEscape));
    }
  }
  // The message quotes up to three characters starting at the '%', and fewer at the end of the
  // text.
  EXPECT_EQ(PathUnescape("x%zzy").status().message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(PathUnescape("x%4").status().message(), "invalid URL escape \"%4\"");
}

TEST(EscapeTest, RoundTrips) {
  // "é" is two UTF-8 bytes, so it becomes two escapes; '/' is escaped in a query but kept in a
  // path.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("/a b/c?d#e"), "/a%20b/c%3Fd%23e");
  // These inputs include '+', a literal '%', and the bytes 0x01 and 0xFF, each of which must come
  // back unchanged.
  for (std::string_view s : {"", "x y+z", "100%", "\x01\xff/ok"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(*QueryUnescape(QueryEscape(s)), s);
    EXPECT_EQ(*PathUnescape(PathEscape(s)), s);
  }
}

TEST(ParseQueryTest, OrderAndRepeats) {
  Status err;
  // "c" has no '=', so its value is empty; "&&" is skipped; and "=x" keeps an empty name.
  QueryValues v = ParseQuery("b=2&a=1&b=3&c&&=x&d=&e=a+b%21", &err);
  ASSERT_TRUE(err.ok());
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"b", {"2", "3"}}, {"a", {"1"}}, {"c", {""}}, {"", {"x"}}, {"d", {""}}, {"e", {"a b!"}}};
  EXPECT_EQ(v.All(), want);
  EXPECT_EQ(v.Get("b"), "2");
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_TRUE(v.Has("c"));
  EXPECT_FALSE(v.Has("missing"));
  EXPECT_TRUE(v.Values("missing").empty());
}

TEST(ParseQueryTest, BadPairsSkippedFirstErrorKept) {
  Status err;
  // "a=1;x=2" holds ';' and fails first, so its error is the one kept. "b=%zz" and "d%=4" fail to
  // decode and are dropped, leaving only c and e.
  QueryValues v = ParseQuery("a=1;x=2&b=%zz&c=3&d%=4&e=5", &err);
  EXPECT_TRUE(Is(err, ErrQuerySemicolon));
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {{"c", {"3"}}, {"e", {"5"}}};
  EXPECT_EQ(v.All(), want);

  (void)ParseQuery("b=%zz&x;y", &err);
  EXPECT_TRUE(Is(err, ErrInvalidEscape));
  EXPECT_TRUE(ParseQuery("").empty());
}

TEST(SplitTargetTest, Forms) {
  struct Case {
    std::string_view target, path, query;
  };
  // "/a?b?c" splits at the first '?' only, and absolute targets lose their scheme, host and port.
  const Case cases[] = {
      {"/", "/", ""},
      {"/a/b?x=1&y", "/a/b", "x=1&y"},
      {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},
      {"*", "*", ""},
      {"http://host:8080/p/q?z=1", "/p/q", "z=1"},
      {"HTTPS://host", "/", ""},
      {"http://host?k=v", "/", "k=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RequestTarget t = SplitTarget(c.target);
    EXPECT_EQ(t.raw_path, c.path);
    EXPECT_EQ(t.raw_query, c.query);
  }
}

TEST(SetTargetTest, FillsRequest) {
  Request r;
  ASSERT_TRUE(SetTarget(r, "/a%20b/%2e%2e?q=1").ok());
  // r.path is decoded, so "%2e%2e" becomes "..", while raw_path keeps the escapes.
  EXPECT_EQ(r.path, "/a b/..");
  EXPECT_EQ(r.raw_path, "/a%20b/%2e%2e");
  EXPECT_EQ(r.raw_query, "q=1");
  EXPECT_EQ(r.target, "/a%20b/%2e%2e?q=1");
  EXPECT_TRUE(Is(SetTarget(r, "/bad%zz"), ErrInvalidEscape));
}

}  // namespace
}  // namespace velmo::server
