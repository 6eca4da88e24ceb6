/*
 * Tests LogRequest end to end. SetUp installs a log sink that collects each written line under a
 * mutex, and TearDown removes it. lines() parses and drains what was collected, as ordered JSON so
 * that field order can be checked. Each test builds requests with request(), runs them through
 * LogRequest around a no-op or probing handle, and compares the logged endpoint, ip, query and
 * path parameters, request id, redaction and extra fields.
 */
#include "servicekit/logs/request.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/encoding.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/server/url.hpp"

namespace velmo::logs {
namespace {

// Records headers, status and body; every WriteHeader overwrites the status, because these tests
// only look at what the handle writes.
class fakeWriter final : public server::ResponseWriter {
 public:
  server::Headers& Header() override { return headers; }
  void WriteHeader(int s) override { status = s; }
  void Write(std::string_view d) override { body += d; }

  server::Headers headers;
  int status = 200;
  std::string body;
};

class LogRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink appends under mu_, the same lock lines() takes to drain the buffer.
    SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Removing the sink keeps later tests from writing into a fixture that no longer exists.
  void TearDown() override { ResetSink(); }

  // Parsed lines, keys in written order.
  std::vector<nlohmann::ordered_json> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    // ordered_json keeps keys in written order, which keys() and the order checks rely on; parse
    // throws on a line that is not JSON.
    for (const auto& l : lines_) out.push_back(nlohmann::ordered_json::parse(l));
    // Draining means each call returns only the lines written since the previous call, so logged()
    // can demand exactly one.
    lines_.clear();
    return out;
  }

  static server::Request request(std::string_view target) {
    server::Request r;
    r.method = "GET";
    r.remote_addr = "192.0.2.10:51234";
    // A bad target fails the test but still returns the request, so the test goes on.
    EXPECT_TRUE(server::SetTarget(r, target).ok());
    return r;
  }

  // Runs one request through LogRequest and returns its "Got request" line.
  nlohmann::ordered_json logged(server::Request r, const server::Params& params = {}) {
    fakeWriter w;
    LogRequest([](server::ResponseWriter&, server::Request&, const server::Params&) {})(w, r,
                                                                                        params);
    auto all = lines();
    // A no-op handle writes nothing itself, so exactly one line, "Got request", is expected.
    EXPECT_EQ(all.size(), 1u);
    // An empty object when the count is off, so the failed expectation above is the one reported.
    return all.empty() ? nlohmann::ordered_json() : all.front();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Keys in iteration order, which for ordered_json is the order they were written in.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(LogRequestTest, LogsRequestFieldsAndCarriesThemIntoLaterLines) {
  // An escaped slash in the path and a repeated query name: the endpoint keeps the raw target
  // while queryParams holds decoded values.
  server::Request r = request("/api/v1/apps/42%2F7?b=x%20y&a=1&a=2");
  r.method = "PATCH";
  // A non-empty header id must be used in place of a fresh UUID.
  r.headers.Add("X-Request-Id", "abc");
  fakeWriter w;
  server::ResponseWriter* seen_writer = nullptr;
  std::string seen_id;
  const auto h =
      LogRequest([&](server::ResponseWriter& inner, server::Request& req, const server::Params& p) {
        seen_writer = &inner;
        seen_id = RequestIdFromContext(req.ctx);
        // Logs through the logger the wrapper put in the context, so this line must carry the
        // request fields before its own "id".
        FromContext(req.ctx).Warn("Inside handler", {{"id", server::ParamByName(p, "id")}});
        inner.WriteHeader(204);
      });
  h(w, r, {{"id", "42/7"}});

  // The handle gets the caller's writer itself, not a wrapper around it.
  EXPECT_EQ(seen_writer, &w);
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(seen_id, "abc");
  // The wrapper stores the id in the context of the request it was given, so it is still readable
  // after the call returns.
  EXPECT_EQ(RequestIdFromContext(r.ctx), "abc");

  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  const auto& got = all[0];
  // level comes first, then the six request fields, then time and message last.
  EXPECT_EQ(keys(got), (std::vector<std::string>{"level", "endpoint", "method", "ip", "queryParams",
                                                 "pathParams", "requestId", "time", "message"}));
  EXPECT_EQ(got["level"], "info");
  EXPECT_EQ(got["message"], "Got request");
  EXPECT_EQ(got["endpoint"], "/api/v1/apps/42%2F7?b=x%20y&a=1&a=2");
  EXPECT_EQ(got["method"], "PATCH");
  EXPECT_EQ(got["ip"], "192.0.2.10");
  // Names are sorted (b came first in the target), values stay in arrival order, and "x%20y" is
  // decoded to "x y".
  EXPECT_EQ(got["queryParams"].dump(), R"({"a":["1","2"],"b":["x y"]})");
  EXPECT_EQ(got["pathParams"].dump(), R"({"id":"42/7"})");
  EXPECT_EQ(got["requestId"], "abc");

  // A later line of the same request carries the same fields, then its own.
  const auto& later = all[1];
  // A later line's own field "id" goes after the request fields and before time.
  EXPECT_EQ(keys(later),
            (std::vector<std::string>{"level", "endpoint", "method", "ip", "queryParams",
                                      "pathParams", "requestId", "id", "time", "message"}));
  EXPECT_EQ(later["level"], "warn");
  EXPECT_EQ(later["requestId"], "abc");
  EXPECT_EQ(later["endpoint"], got["endpoint"]);
}

TEST_F(LogRequestTest, ClientAddress) {
  const struct {
    const char* name;
    const char* xff;  // nullptr: no header
    const char* remote;
    const char* ip;
  } cases[] = {
      {"two forwarded addresses kept whole", "203.0.113.7, 10.0.0.1", "10.0.0.2:80",
       "203.0.113.7, 10.0.0.1"},
      {"empty header falls back", "", "10.0.0.2:80", "10.0.0.2"},
      {"ipv4 peer", nullptr, "10.0.0.2:80", "10.0.0.2"},
      {"ipv6 peer", nullptr, "[::1]:8080", "::1"},
      {"ipv6 with zone", nullptr, "[fe80::1%eth0]:8080", "fe80::1%eth0"},
      {"no port", nullptr, "10.0.0.2", ""},
      {"bare ipv6", nullptr, "::1", ""},
      {"unclosed bracket", nullptr, "[::1:8080", ""},
      {"bracket without port", nullptr, "[::1]", ""},
      {"empty", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::Request r = request("/");
    // nullptr leaves the header out, while "" adds it empty, which must fall back just as a
    // missing header does.
    if (c.xff != nullptr) r.headers.Add("X-Forwarded-For", c.xff);
    r.remote_addr = c.remote;
    EXPECT_EQ(logged(r)["ip"], c.ip);
  }
}

TEST_F(LogRequestTest, RequestIdSources) {
  // Without a header each request gets its own new id.
  const std::string a = logged(request("/"))["requestId"];
  const std::string b = logged(request("/"))["requestId"];
  // 36 characters is the hyphenated UUID text form.
  EXPECT_TRUE(IsUUID(a)) << a;
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);

  // An id already in the context is kept; an empty header does not count.
  server::Request r = request("/");
  // An empty header counts as absent, so the id already in the context must be used.
  r.headers.Add("X-Request-Id", "");
  r.ctx = WithRequestId(r.ctx, "from-context");
  EXPECT_EQ(logged(r)["requestId"], "from-context");

  // The header wins over the context.
  r.headers.Set("X-Request-Id", "from-header");
  EXPECT_EQ(logged(r)["requestId"], "from-header");
}

TEST_F(LogRequestTest, QueryAndPathParams) {
  const struct {
    const char* target;
    const char* endpoint;
    const char* query;
  } cases[] = {
      {"/p", "/p", "{}"},
      {"/p?", "/p", "{}"},
      {"/p?a=1&a=2", "/p?a=1&a=2", R"({"a":["1","2"]})"},
      {"/p?z=1&b=&a", "/p?z=1&b=&a", R"({"a":[""],"b":[""],"z":["1"]})"},
      {"/p?a=%zz&b=1", "/p?a=%zz&b=1", R"({"b":["1"]})"},  // a bad pair is left out
      {"/p?q=%3Cx%3E+y", "/p?q=%3Cx%3E+y", R"({"q":["<x> y"]})"},
      {"http://example.com/p?x=1", "/p?x=1", R"({"x":["1"]})"},
  };
  // An empty query ("/p?") is dropped from the endpoint, a valueless name gives [""], an
  // undecodable pair is left out of queryParams but kept in the endpoint, "+" decodes to a space,
  // and an absolute target logs only path and query.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto got = logged(request(c.target));
    EXPECT_EQ(got["endpoint"], c.endpoint);
    EXPECT_EQ(got["queryParams"].dump(), c.query);
    EXPECT_EQ(got["pathParams"].dump(), "{}");
  }
  // Path parameters are logged as an object sorted by name, although keyId was passed first.
  const auto got = logged(request("/x"), {{"keyId", "k"}, {"id", "a"}});
  EXPECT_EQ(got["pathParams"].dump(), R"({"id":"a","keyId":"k"})");
}

TEST_F(LogRequestTest, SecretValuesAreRedacted) {
  const struct {
    const char* target;
    const char* endpoint;
    const char* query;
  } cases[] = {
      {"/verify-email?token=s3cret", "/verify-email?token=REDACTED", R"({"token":["REDACTED"]})"},
      {"/cb?code=c0de&state=st", "/cb?code=REDACTED&state=st",
       R"({"code":["REDACTED"],"state":["st"]})"},
      {"/t?client_secret=k3y&client_secret=k4y&password=pw&refresh_token=rt",
       "/t?client_secret=REDACTED&client_secret=REDACTED&password=REDACTED&"
       "refresh_token=REDACTED",
       R"({"client_secret":["REDACTED","REDACTED"],"password":["REDACTED"],)"
       R"("refresh_token":["REDACTED"]})"},
      // Escaped or differently cased names are the same parameter to a handler.
      {"/r?%74oken=s3cret&Token=s3cret", "/r?%74oken=REDACTED&Token=REDACTED",
       R"({"Token":["REDACTED"],"token":["REDACTED"]})"},
      // A name that does not decode might be a secret: its value is dropped from the endpoint.
      {"/r?tok%zzen=s3cret&a=1", "/r?tok%zzen=REDACTED&a=1", R"({"a":["1"]})"},
      {"/r?token&tokens=1", "/r?token=REDACTED&tokens=1",
       R"({"token":["REDACTED"],"tokens":["1"]})"},
  };
  // Redaction is matched on the decoded, case-folded name: an escaped spelling and "Token" are
  // both redacted, a bare "token" gains "=REDACTED", "tokens" is a different name, and a name that
  // does not decode has its value hidden in the endpoint and its pair dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto got = logged(request(c.target));
    EXPECT_EQ(got["endpoint"], c.endpoint);
    EXPECT_EQ(got["queryParams"].dump(), c.query);
    // The whole line is searched for every secret; the two short values carry a closing quote, so
    // they match only a JSON string ending there.
    for (const char* secret : {"s3cret", "c0de", "k3y", "k4y", "pw\"", "rt\""}) {
      EXPECT_EQ(got.dump().find(secret), std::string::npos) << secret;
    }
  }
  // A path parameter named token is redacted as well.
  const auto got = logged(request("/x"), {{"token", "s3cret"}, {"id", "a"}});
  EXPECT_EQ(got["pathParams"].dump(), R"({"id":"a","token":"REDACTED"})");
}

TEST_F(LogRequestTest, ExtraFieldsFollowTheRequestFields) {
  std::vector<ExtraField> extra{
      [](const server::Request& r, const server::Params&) {
        return std::make_pair(std::string("agent"), std::string(r.headers.Get("User-Agent")));
      },
      [](const server::Request&, const server::Params& p) {
        // An extra field gets the path parameters and must cope with none; here it takes the first
        // one's value.
        return std::make_pair(std::string("first"), p.empty() ? std::string() : p[0].value);
      },
  };
  server::Request r = request("/");
  r.headers.Add("User-Agent", "curl/8");
  fakeWriter w;
  LogRequest([](server::ResponseWriter&, server::Request&, const server::Params&) {},
             std::move(extra))(w, r, {{"id", "7"}});
  const auto all = lines();
  ASSERT_EQ(all.size(), 1u);
  const auto k = keys(all[0]);
  // The first six keys are level and five request fields; extra fields follow requestId in vector
  // order and come before time.
  EXPECT_EQ(std::vector<std::string>(k.begin() + 6, k.end()),
            (std::vector<std::string>{"requestId", "agent", "first", "time", "message"}));
  EXPECT_EQ(all[0]["agent"], "curl/8");
  EXPECT_EQ(all[0]["first"], "7");
}

}  // namespace
}  // namespace velmo::logs
