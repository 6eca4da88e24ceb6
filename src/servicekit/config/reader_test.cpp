/*
 * Runs Read and Extension end to end: each test writes a file into a fresh temporary directory,
 * declares a fixed record layout, reads it and compares the record or the exact error text.
 * Because Read and dotenv change the process environment, the fixture saves and unsets every
 * variable the tests use before each test and restores them after. The tests cover each format,
 * dotenv precedence, environment over file, the file_zero_is_value tag, error messages, open and
 * read failures, and the extension rule.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "servicekit/config/integer.hpp"
#include "servicekit/config/reader.hpp"

namespace velmo::config {
namespace {

// A type with its own parser, standing in for durations: "<n>ms".
struct millis {
  std::int64_t n = 0;
  friend bool operator==(millis, millis) = default;
};

// "0" alone is accepted as the zero value; anything else needs at least three characters ending in
// "ms", so "40ms" gives 40, "ms" is refused and "soon" gives "bad millis soon".
Result<millis> parseMillis(std::string_view text) {
  if (text == "0") return millis{};
  if (text.size() < 3 || text.substr(text.size() - 2) != "ms") {
    return Status::Message("bad millis " + std::string(text));
  }
  // Errors from ParseInt on the number part are passed on unchanged.
  VELMO_ASSIGN_OR_RETURN(auto n, ParseInt(text.substr(0, text.size() - 2)));
  return millis{n};
}

// Every member starts at its zero value, so a setting the file leaves out is open to its fallback.
struct record {
  std::string url;
  std::string level;
  std::string host;
  std::int64_t port = 0;
  millis wait;
  std::int64_t limit = 0;
  std::string base_url;

  // Defaulted equality lets EXPECT_EQ compare whole records.
  friend bool operator==(const record&, const record&) = default;
};

// Lets gtest print both records when a comparison fails.
std::ostream& operator<<(std::ostream& os, const record& r) {
  return os << "{url=" << r.url << " level=" << r.level << " host=" << r.host << " port=" << r.port
            << " wait=" << r.wait.n << " limit=" << r.limit << " base_url=" << r.base_url << "}";
}

// Every variable the tests touch; the fixture restores them all.
constexpr const char* kVars[] = {"VT_DB_URL", "VT_LEVEL", "VT_HOST", "VT_PORT",
                                 "VT_WAIT",   "VT_LIMIT", "VT_BASE", "VT_EXTRA"};

// Mixes the declaration styles: url has a declared key and no fallback; LogLevel and BaseURL are
// found by name; Hostname and Port have an empty fallback, which makes Port required (empty text
// is not an integer) while Hostname may stay empty; Wait uses its own parser.
void declare(Fields& f, record& r) {
  f.Section("Database", "database",
            [&](Fields& db) { db.Text("URL", r.url, {.env = "VT_DB_URL", .key = "url"}); });
  f.Text("LogLevel", r.level, {.env = "VT_LEVEL", .fallback = "trace"});
  f.Section("Http", "http", [&](Fields& http) {
    http.Text("Hostname", r.host, {.env = "VT_HOST", .fallback = "", .key = "hostname"});
    http.Int("Port", r.port, {.env = "VT_PORT", .fallback = "", .key = "port"});
  });
  f.Section("Auth", "auth", [&](Fields& auth) {
    auth.Value<millis>("Wait", r.wait, {.env = "VT_WAIT", .fallback = "250ms"}, parseMillis);
    auth.Int("FailedLoginsLimit", r.limit, {.env = "VT_LIMIT", .fallback = "5"});
  });
  f.Text("BaseURL", r.base_url, {.env = "VT_BASE", .fallback = "http://localhost:8080"});
}

class ReadTest : public ::testing::Test {
 protected:
  // Saves and unsets each variable so nothing in the surrounding environment leaks into a case.
  // mkdtemp replaces the X's in place; a failing ASSERT here stops the test.
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      if (v != nullptr) saved_[name] = v;
      ::unsetenv(name);
    }
    char tmpl[] = "/tmp/velmo-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Restores each variable to its saved value, or removes it if it was not set before.
  void TearDown() override {
    for (const char* name : kVars) {
      const auto it = saved_.find(name);
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
    std::filesystem::remove_all(dir_);
  }

  // Writes the whole string, NUL bytes included, because the std::string is written by its length.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Reads `content` saved under `name`; the record, or the error text.
  Result<record> read(const std::string& name, const std::string& content) {
    return readPath(write(name, content));
  }
  // A fresh record and Fields per call, so one read never sees another's values.
  Result<record> readPath(const std::string& path) {
    record r;
    Fields f;
    declare(f, r);
    VELMO_RETURN_IF_ERROR(Read(path, f));
    return r;
  }

  std::string dir_;
  std::map<std::string, std::string> saved_;
};

// The values the fallbacks give. url and host stay empty and port stays 0; since Port's empty
// fallback would fail, each test using this also gives a port.
record defaults() {
  record r;
  r.level = "trace";
  r.wait = millis{250};
  r.limit = 5;
  r.base_url = "http://localhost:8080";
  return r;
}

// The five files spell the keys in snake, Pascal, camel and kebab case, yet all must yield the
// same record. YAML's port 0x1f90 reaches ParseInt as text and becomes 8080; JSON's "unknown"
// member is ignored.
TEST_F(ReadTest, EachFormatFillsTheRecord) {
  record want = defaults();
  want.url = "postgres://u@db/app";
  want.host = "auth.example";
  want.port = 8080;
  want.level = "info";
  want.wait = millis{40};
  want.limit = 3;
  want.base_url = "https://auth.example";
  const struct {
    std::string file;
    std::string content;
  } cases[] = {
      {"app.yaml",
       "database:\n  url: postgres://u@db/app\nlog_level: info\nhttp:\n  hostname: auth.example\n"
       "  port: 0x1f90\nauth:\n  wait: 40ms\n  failed_logins_limit: 3\nbase_url: "
       "https://auth.example\n"},
      {"app.YML",
       "database: {url: \"postgres://u@db/app\"}\nLogLevel: info\nhttp: {hostname: auth.example, "
       "port: 8080}\nauth: {Wait: 40ms, FailedLoginsLimit: 3}\nBaseURL: https://auth.example\n"},
      {"app.json",
       R"({"database":{"url":"postgres://u@db/app"},"LogLevel":"info",)"
       R"("http":{"hostname":"auth.example","port":8080},)"
       R"("auth":{"Wait":"40ms","failedLoginsLimit":3},"BaseURL":"https://auth.example","unknown":[1]})"},
      {"app.toml",
       "log_level = \"info\"\nbase_url = \"https://auth.example\"\n[database]\n"
       "url = \"postgres://u@db/app\"\n[http]\nhostname = \"auth.example\"\nport = 8080\n"
       "[auth]\nwait = \"40ms\"\nfailed_logins_limit = 3\n"},
      {"app.edn",
       "{:database {:url \"postgres://u@db/app\"} :log-level \"info\"\n"
       " :http {:hostname \"auth.example\" :port 8080}\n"
       " :auth {:wait \"40ms\" :failed-logins-limit 3} :base-url \"https://auth.example\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = read(c.file, c.content);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(*r, want);
  }
}

// The file's VT_LIMIT=3 replaces the preset 7, and VT_EXTRA is written though no setting declares
// it. The url expectation shows $VT_PORT in a later line reading the 8080 set earlier in the same
// file.
TEST_F(ReadTest, DotenvWritesTheEnvironmentAndWinsOverIt) {
  ::setenv("VT_LIMIT", "7", 1);
  ::setenv("VT_HOST", "from-env", 1);
  auto r = read(
      ".env",
      "VT_PORT=8080\nVT_LIMIT=3\nVT_EXTRA=\"not declared\"\nVT_DB_URL=postgres://db/$VT_PORT\n");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->limit, 3);
  EXPECT_EQ(r->host, "from-env");  // not in the file: the environment still counts
  EXPECT_EQ(r->port, 8080);
  EXPECT_EQ(r->url, "postgres://db/8080");
  EXPECT_STREQ(std::getenv("VT_LIMIT"), "3");
  EXPECT_STREQ(std::getenv("VT_EXTRA"), "not declared");
}

// The file gives 0 for limit and wait and "" for level; with no file_zero_is_value these count as
// absent, so defaults fill them unless the environment speaks. 0x24b is 587.
TEST_F(ReadTest, EnvironmentPrecedenceOverStructuredFiles) {
  const std::string yaml =
      "http: {port: 9000, hostname: file-host}\nauth: {failed_logins_limit: 0, wait: 0}\n"
      "log_level: \"\"\n";
  struct envCase {
    std::string name;
    std::map<std::string, std::string> env;
    record want;
  };
  record file_only = defaults();
  file_only.port = 9000;
  file_only.host = "file-host";  // 0 and "" from the file count as absent: defaults apply

  record env_wins = file_only;
  env_wins.limit = 7;
  env_wins.port = 587;

  record empty_env = file_only;
  empty_env.host = "";  // set but empty: replaces the file's value
  empty_env.level = "";

  record zero_env = file_only;
  zero_env.limit = 0;  // 0 from the environment stays
  zero_env.wait = millis{0};

  const envCase cases[] = {
      {"file values, defaults for zero", {}, file_only},
      {"environment beats the file", {{"VT_LIMIT", "7"}, {"VT_PORT", "0x24b"}}, env_wins},
      {"empty environment value wins", {{"VT_HOST", ""}, {"VT_LEVEL", ""}}, empty_env},
      {"zero from the environment stays", {{"VT_LIMIT", "0"}, {"VT_WAIT", "0ms"}}, zero_env},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears every variable per case; otherwise values set for one case would carry into the next.
    for (const char* name : kVars) ::unsetenv(name);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto r = read("app.yaml", yaml);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(*r, c.want);
  }
}

// A setting whose zero means something keeps the zero a structured file gives; when the file
// does not give it, it takes its default like any other.
TEST_F(ReadTest, ZeroFromTheFileKeptWhereTheTagSaysSo) {
  struct zeroCase {
    std::string name;
    std::string file;
    std::int64_t want_kept;
    std::int64_t want_plain;
  };
  // With "zero given", Kept keeps the file's 0 because of its tag, while Plain's 0 counts as
  // absent and takes 5; with "nothing given", Kept has no file value and takes its fallback 7.
  const zeroCase cases[] = {
      {"zero given", "{\"kept\": 0, \"plain\": 0}", 0, 5},
      {"nothing given", "{}", 7, 5},
      {"other values given", "{\"kept\": 3, \"plain\": 4}", 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t kept = 0;
    std::int64_t plain = 0;
    Fields f;
    f.Int("Kept", kept, {.env = "VT_LIMIT", .fallback = "7", .file_zero_is_value = true});
    f.Int("Plain", plain, {.env = "VT_EXTRA", .fallback = "5"});
    // Each case rewrites the same file path, replacing the previous content.
    ASSERT_TRUE(Read(write("zero.json", c.file), f).ok());
    EXPECT_EQ(kept, c.want_kept);
    EXPECT_EQ(plain, c.want_plain);
  }
}

TEST_F(ReadTest, Failures) {
  struct failCase {
    std::string file;
    std::string content;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Notable cases: a dotenv file without VT_PORT leaves Port to its empty fallback, which fails;
  // YAML "port: 0" counts as absent and fails the same way; VT_PORT set to empty replaces the
  // file's 1 and fails; the alias chain exceeds the node bound. The explicit length 24 keeps the
  // NUL and the bytes after it.
  const failCase cases[] = {
      {"app.INI", "a=1", {}, "file format '.ini' doesn't supported by the parser"},
      {"config", "a=1", {}, "file format '' doesn't supported by the parser"},
      {"app.env.bak", "a=1", {}, "file format '.bak' doesn't supported by the parser"},
      {".env",
       "VT_HOST=x\n",
       {},
       R"(parsing field Port env VT_PORT: strconv.ParseInt: parsing "": invalid syntax)"},
      {".env",
       "VT_PORT=0587\n",
       {},
       R"(parsing field Port env VT_PORT: strconv.ParseInt: parsing "0587": invalid syntax)"},
      {".env", "VT_PORT=1\nVT_WAIT=soon\n", {}, "parsing field Wait env VT_WAIT: bad millis soon"},
      {"app.yaml",
       "http: {port: 0}\n",
       {},
       R"(parsing field Port env VT_PORT: strconv.ParseInt: parsing "": invalid syntax)"},
      {"app.yaml",
       "http: {port: 1}\n",
       {{"VT_PORT", ""}},
       R"(parsing field Port env VT_PORT: strconv.ParseInt: parsing "": invalid syntax)"},
      {".env",
       "BAD NAME=1\n",
       {},
       R"(config file parsing error: unexpected character " " in variable name near "BAD NAME=1")"},
      {".env", "VT_PORT='1\n", {}, "config file parsing error: unterminated quoted value VT_PORT"},
      // The environment cannot carry a NUL byte; the value is refused rather than cut short.
      {".env",
       std::string("VT_PORT=1\nVT_HOST=\"a\0b\"\n", 24),
       {},
       "config file parsing error: value of VT_HOST holds a NUL byte"},
      {"app.yaml",
       "http: [",
       {},
       "config file parsing error: yaml-cpp: error at line 1, column 1: end of sequence flow not "
       "found"},
      {"app.yaml",
       "http: {port: abc}\n",
       {},
       R"(config file parsing error: http.port: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"app.yaml", "http: 5\n", {}, "config file parsing error: http: expected a map"},
      {"app.yaml", "- 1\n", {}, "config file parsing error: top level: expected a map"},
      {"app.yaml",
       "a: &a [1,1,1,1,1,1,1,1,1,1]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
       "c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\nd: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
       "e: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\n",
       {},
       "config file parsing error: document too large"},
      {"app.json",
       "{\"http\": {\"port\": }}",
       {},
       "config file parsing error: parse error at line 1, column 19: syntax error while parsing "
       "value - "
       "unexpected '}'; expected '[', '{', or a literal"},
      {"app.json",
       R"({"http": {"hostname": 5, "port": 1}})",
       {},
       "config file parsing error: http.hostname: expected text"},
      {"app.json",
       R"({"http": {"port": 1.5}})",
       {},
       "config file parsing error: http.port: expected an integer"},
      {"app.json",
       R"({"http": {"port": 18446744073709551615}})",
       {},
       R"(config file parsing error: http.port: strconv.ParseInt: parsing "18446744073709551615": value out of range)"},
      {"app.json",
       R"({"http": {"port": 1}, "auth": {"wait": true}})",
       {},
       "config file parsing error: auth.wait: expected text or an integer"},
      {"app.toml",
       "[http\nport = 1\n",
       {},
       "config file parsing error: Error while parsing table header: expected ']', saw '\\n' (line "
       "1, column 6)"},
      {"app.edn",
       "{:http {:port}}",
       {},
       "config file parsing error: edn: missing value for key at line 1, column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.content);
    for (const char* name : kVars) ::unsetenv(name);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto r = read(c.file, c.content);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
  }
}

// A missing file fails at open with the lowered strerror text; a directory opens but fails at
// read.
TEST_F(ReadTest, FileThatCannotBeOpened) {
  auto r = readPath(dir_ + "/missing.env");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "open " + dir_ + "/missing.env: no such file or directory");

  std::filesystem::create_directory(dir_ + "/dir.env");
  r = readPath(dir_ + "/dir.env");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "read " + dir_ + "/dir.env: is a directory");
}

// The BROKEN line fails the dotenv parse before any setenv, so even the valid lines above it are
// not written.
TEST_F(ReadTest, FailedDotenvParseChangesNothing) {
  auto r = read(".env", "VT_HOST=x\nVT_EXTRA=1\nBROKEN\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::getenv("VT_HOST"), nullptr);
  EXPECT_EQ(std::getenv("VT_EXTRA"), nullptr);
}

// "dir.d/config" gives "" because its only dot is in a directory name; "app." gives "." and ".ENV"
// is lowered to ".env".
TEST(Extension, IsTheLowerCasedTailOfTheFinalElement) {
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {".env", ".env"},      {"conf/app.YAML", ".yaml"},
      {"a.b.Json", ".json"}, {"dir.d/config", ""},
      {"config", ""},        {"", ""},
      {"app.", "."},         {"/etc/velmo/.ENV", ".env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Extension(c.path), c.want);
  }
}

}  // namespace
}  // namespace velmo::config
