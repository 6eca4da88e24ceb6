#include "servicekit/config/dotenv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmo::config {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

Vars asPairs(const std::vector<EnvVar>& vars) {
  Vars out;
  for (const auto& v : vars) out.emplace_back(v.name, v.value);
  return out;
}

struct goodCase {
  std::string name;
  std::string text;
  Vars want;
};

TEST(ParseDotenv, Reads) {
  const goodCase cases[] = {
      {"empty", "", {}},
      {"blank lines and comments", "\n  \n# a comment\n   # indented comment\n\t\n", {}},
      {"plain", "A=1\nB=two", {{"A", "1"}, {"B", "two"}}},
      {"colon separator", "A: 1\nB:2", {{"A", "1"}, {"B", "2"}}},
      {"spaces around name and value", "  A  =  hello world  \n", {{"A", "hello world"}}},
      {"export prefix", "export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
      {"export as a name", "export=1\nexportA=2", {{"export", "1"}, {"exportA", "2"}}},
      {"name characters", "a.b_C9=1\n_X=2\n9=3", {{"a.b_C9", "1"}, {"_X", "2"}, {"9", "3"}}},
      {"empty values", "A=\nB=\"\"\nC=''\nD=", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
      {"CR LF", "A=1\r\nB=\"x\r\ny\"\r\n", {{"A", "1"}, {"B", "x\ny"}}},
      {"a lone CR is trimmed white space", "A=1\r\n\rB=2\r", {{"A", "1"}, {"B", "2"}}},
      {"last one wins", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      // Comments in unquoted values.
      {"comment after space", "A=value # comment", {{"A", "value"}}},
      {"comment after tab", "A=value\t# comment", {{"A", "value"}}},
      {"hash inside a word", "A=val#ue", {{"A", "val#ue"}}},
      {"hash first", "A=#value", {{"A", "#value"}}},
      {"only a comment", "A= # nothing", {{"A", ""}}},
      {"the last hash after space cuts", "A=a #b #c", {{"A", "a #b"}}},
      {"hash then text", "A=a#b c", {{"A", "a#b c"}}},
      // Double quotes.
      {"double quoted", R"(A="hello world")", {{"A", "hello world"}}},
      {"quoted keeps spaces and hashes", R"(A="  x # y  ")", {{"A", "  x # y  "}}},
      {"newline escapes", R"(A="l1\nl2\rl3")", {{"A", "l1\nl2\rl3"}}},
      {"escaped quote", R"(A="say \"hi\"")", {{"A", "say \"hi\""}}},
      {"other escapes drop the backslash",
       R"(A="a\tb\\c\'d")",
       {{"A",
         "at"
         "b\\c'd"}}},
      {"escaped backslash then n", R"(A="\\n")", {{"A", "\\n"}}},
      {"multi-line", "A=\"line 1\nline 2\"\nB=3", {{"A", "line 1\nline 2"}, {"B", "3"}}},
      {"comment after quote", "A=\"x\" # note\nB=2", {{"A", "x"}, {"B", "2"}}},
      {"space after quote", "A=\"x\"   \nB=2", {{"A", "x"}, {"B", "2"}}},
      {"space before quote", "A=   \"x\"", {{"A", "x"}}},
      {"quote inside unquoted", "A=x\"y\"", {{"A", "x\"y\""}}},
      // Single quotes: literal.
      {"single quoted", R"(A='$B \n ${C} "x"')", {{"A", R"($B \n ${C} "x")"}}},
      {"single quote escaped", R"(A='it\'s')", {{"A", R"(it\'s)"}}},
      {"pem in double quotes",
       "KEY=\"-----BEGIN KEY-----\nMIIB\n-----END KEY-----\"",
       {{"KEY", "-----BEGIN KEY-----\nMIIB\n-----END KEY-----"}}},
      // References.
      {"reference", "A=1\nB=$A", {{"A", "1"}, {"B", "1"}}},
      {"braced reference", "A=1\nB=x${A}y", {{"A", "1"}, {"B", "x1y"}}},
      {"reference in double quotes", "A=1\nB=\"<$A>\"", {{"A", "1"}, {"B", "<1>"}}},
      {"reference to a later name is empty", "B=$A\nA=1", {{"B", ""}, {"A", "1"}}},
      {"unknown reference is empty", "B=[$NOPE]", {{"B", "[]"}}},
      {"self reference uses the earlier value", "P=a\nP=$P:b", {{"P", "a:b"}}},
      {"lower-case names are not references", "a=1\nB=$a", {{"a", "1"}, {"B", "$a"}}},
      {"name stops at a lower-case letter", "A=1\nB=$Ab", {{"A", "1"}, {"B", "1b"}}},
      {"escaped dollar", "A=1\nB=\\$A\nC=\"\\$A\"", {{"A", "1"}, {"B", "$A"}, {"C", "$A"}}},
      {"escaped dollar with braces", "A=1\nB=\\${A}", {{"A", "1"}, {"B", "${A}"}}},
      {"command form left alone",
       "A=1\nB=$(A)\nC=\"$(echo $A)\"",
       {{"A", "1"}, {"B", "$(A)"}, {"C", "$(echo 1)"}}},
      {"lone dollars",
       "A=$\nB=$ x\nC=${}\nD=cost $5",
       {{"A", "$"}, {"B", "$ x"}, {"C", "${}"}, {"D", "cost "}}},
      {"unclosed brace is literal", "A=1\nB=${A", {{"A", "1"}, {"B", "${A"}}},
      {"backslash before a reference value is not re-read",
       "A=$\nB=\"\\\\$A\"",
       {{"A", "$"}, {"B", "\\$"}}},
      {"backslashes in unquoted values stay", R"(A=C:\dir\n)", {{"A", R"(C:\dir\n)"}}},
      {"database url",
       "DATABASE_URL=postgres://u:p%40ss@localhost:5432/db?sslmode=disable",
       {{"DATABASE_URL", "postgres://u:p%40ss@localhost:5432/db?sslmode=disable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = ParseDotenv(c.text);
    ASSERT_TRUE(vars.ok()) << vars.status().message();
    EXPECT_EQ(asPairs(*vars), c.want);
  }
}

struct badCase {
  std::string name;
  std::string text;
  std::string error;
};

TEST(ParseDotenv, LongValuesWrittenOutOrReferencedOnceAreKept) {
  const std::string big(900 * 1024, 'k');
  auto vars = ParseDotenv("KEY=" + big + "\nCOPY=$KEY\nLITERAL=" + big);
  ASSERT_TRUE(vars.ok()) << vars.status().message();
  ASSERT_EQ(vars->size(), 3u);
  EXPECT_EQ((*vars)[1].value, big);
  EXPECT_EQ((*vars)[2].value, big);
}

TEST(ParseDotenv, RejectsWithTheExactText) {
  const badCase cases[] = {
      {"line without separator", "A=1\nJUSTNAME\nB=2",
       R"(unexpected character "\n" in variable name near "JUSTNAME")"},
      {"space inside a name", "MY VAR=1",
       R"(unexpected character " " in variable name near "MY VAR=1")"},
      {"dash in a name", "MY-VAR=1",
       R"(unexpected character "-" in variable name near "MY-VAR=1")"},
      {"quote in a name", "\"A\"=1",
       R"(unexpected character "\"" in variable name near "\"A\"=1")"},
      {"non-ASCII in a name", "CAF\xC3\x89=1",
       "unexpected character \"\xC3\x89\" in variable name near \"CAF\xC3\x89=1\""},
      {"invalid UTF-8 in a name", "A\xff=1",
       R"(unexpected character "\xff" in variable name near "A\xff=1")"},
      {"NUL in a name", std::string("A\0=1", 4),
       R"(unexpected character "\x00" in variable name near "A\x00=1")"},
      {"export without a statement", "export A", R"(missing "=" after variable name near "A")"},
      {"name at the end", "A=1\nB", R"(missing "=" after variable name near "B")"},
      {"empty name", "=1", R"(empty variable name near "=1")"},
      {"empty name after export", "export  :1", R"(empty variable name near ":1")"},
      {"near is cut to the line and 32 bytes",
       "THIS IS=a-secret-value-that-must-not-be-logged\nNEXT=x",
       R"(unexpected character " " in variable name near "THIS IS=a-secret-value-that-must")"},
      // The value is not echoed: it may be a secret.
      {"unterminated double quote", "PASSWORD=\"hunter2\nB=2",
       "unterminated quoted value PASSWORD"},
      {"unterminated single quote", "A='abc", "unterminated quoted value A"},
      {"escaped closing quote", R"(A="abc\")", "unterminated quoted value A"},
      {"text after closing quote", "A=\"x\"y",
       R"(unexpected character "y" after quoted value of A)"},
      {"second statement on the line", "A='x' B=2",
       R"(unexpected character "B" after quoted value of A)"},
      // Each line doubles the value: 1 KiB would reach 2 MiB after eleven lines.
      {"references doubling a value",
       "A=" + std::string(1024, 'x') + "\n" +
           [] {
             std::string lines;
             for (int i = 0; i < 11; ++i) lines += i % 2 == 0 ? "A=$A$A\n" : "A=\"${A}${A}\"\n";
             return lines;
           }(),
       "value of A is too long after expanding references"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = ParseDotenv(c.text);
    ASSERT_FALSE(vars.ok());
    EXPECT_EQ(vars.status().message(), c.error);
  }
}

}  // namespace
}  // namespace velmo::config
