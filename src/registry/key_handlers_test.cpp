/*
 * Drives the key console handlers with a recording fake KeyManager and checks the status, JSON
 * body and Content-Type that each handler writes. The helper call acts as the signed-in owner on
 * fixed app and key route parameters, so the fake's call log shows exactly what each handler
 * passed to the service. The cases cover the success answers, how create bodies are decoded before
 * the service is reached, and how service errors map to statuses without logging.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/guard_context.hpp"
#include "registry/handlers.hpp"
#include "servicekit/logs/capture.hpp"
#include "servicekit/server/router_testing.hpp"

namespace velmo::registry {
namespace {

using server::testing::Recorder;

const std::string kOwner = "99999999-9999-4999-8999-999999999999";
const std::string kAppID = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kKeyID = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
// The 250 ms offset shows up in kSampleKeyJSON as the fractional second .25 in created_at.
const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1)) +
                      std::chrono::milliseconds(250);

inline constexpr Error ErrBroken{"connection refused"};

constexpr std::string_view kSampleKeyJSON =
    "{\"id\":\"cccccccc-cccc-4ccc-8ccc-cccccccccccc\",\"label\":\"\\u003cci\\u003e\","
    "\"created_at\":\"2026-05-01T00:00:00.25Z\"}";

// Records every call; answers with `key` (or `keys`) unless `fail` is set.
class fakeKeys final : public KeyManager {
 public:
  Result<CreatedKey> CreateKey(const Context&, std::string_view owner, std::string_view app,
                               std::string_view label) override {
    calls.push_back("CreateKey " + std::string(owner) + " " + std::string(app) + " [" +
                    std::string(label) + "]");
    if (!fail.ok()) return fail;
    return CreatedKey{key, "vlm_sk_new"};
  }
  Result<std::vector<APIKey>> ListKeys(const Context&, std::string_view owner,
                                       std::string_view app) override {
    calls.push_back("ListKeys " + std::string(owner) + " " + std::string(app));
    if (!fail.ok()) return fail;
    return keys;
  }
  Status RevokeKey(const Context&, std::string_view owner, std::string_view app,
                   std::string_view key_id) override {
    calls.push_back("RevokeKey " + std::string(owner) + " " + std::string(app) + " " +
                    std::string(key_id));
    return fail;
  }

  APIKey key{kKeyID, kAppID, "<ci>", kT0};
  std::vector<APIKey> keys;
  // SuccessAnswers relies on a default Status being ok, so every call succeeds until a test sets
  // this.
  Status fail;
  std::vector<std::string> calls;
};

// Calls `handle` as the signed-in owner with `body` on the app kAppID and the key kKeyID.
Recorder call(const server::Handle& handle, std::string_view body) {
  server::Request r;
  r.body = std::string(body);
  r.ctx = auth::withIdentity(r.ctx, kOwner, "family");
  Recorder w;
  // Both route parameters are always given, but only the revoke handler's log entry shows keyId.
  handle(w, r, {{"id", kAppID}, {"keyId", kKeyID}});
  return w;
}

void expectAnswer(const Recorder& w, int status, std::string_view body) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.body, body);
  // A 204 answer has no body, so the Content-Type check applies only when a body is expected.
  if (!body.empty()) {
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  }
}

TEST(KeyHandlersTest, SuccessAnswers) {
  fakeKeys keys;
  // The created answer is the key's JSON with its closing brace replaced by the api_key field,
  // followed by a newline. The unknown field other is ignored.
  expectAnswer(call(CreateKey(keys), "{\"label\":\" <ci> \",\"other\":[1]}"), 201,
               std::string(kSampleKeyJSON.substr(0, kSampleKeyJSON.size() - 1)) +
                   ",\"api_key\":\"vlm_sk_new\"}\n");
  // An app with no keys lists as [] rather than null.
  expectAnswer(call(ListKeys(keys), ""), 200, "[]\n");
  keys.keys = {keys.key, keys.key};
  expectAnswer(call(ListKeys(keys), ""), 200,
               "[" + std::string(kSampleKeyJSON) + "," + std::string(kSampleKeyJSON) + "]\n");
  expectAnswer(call(RevokeKey(keys), ""), 204, "");
  // The label goes to the service as sent; trimming is the service's.
  EXPECT_EQ(keys.calls, (std::vector<std::string>{
                            "CreateKey " + kOwner + " " + kAppID + " [ <ci> ]",
                            "ListKeys " + kOwner + " " + kAppID,
                            "ListKeys " + kOwner + " " + kAppID,
                            "RevokeKey " + kOwner + " " + kAppID + " " + kKeyID,
                        }));
}

TEST(KeyHandlersTest, CreateKeyBodies) {
  // The label alone is kCreateKeyBodyLimit bytes long, so the JSON around it pushes the whole body
  // over the limit.
  const std::string too_long = "{\"label\":\"" + std::string(kCreateKeyBodyLimit, 'x') + "\"}";
  const struct {
    std::string body;
    bool reaches_service;  // with an empty label
  } cases[] = {
      {"{}", true},
      {"null", true},
      {"{\"label\":null}", true},
      {"{\"label\":\"\"}", true},
      {"", false},
      {"{\"label\":", false},
      {"\"label\"", false},
      {"[]", false},
      {"{\"label\":7}", false},
      {too_long, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    fakeKeys keys;
    // With the fake answering ErrLabelRequired, a body that reaches the service shows as label is
    // required. A body refused earlier shows as invalid request body, and the call log also tells
    // the two apart.
    keys.fail = ErrLabelRequired;
    Recorder w = call(CreateKey(keys), c.body);
    if (c.reaches_service) {
      expectAnswer(w, 400, "{\"error\":\"label is required\"}\n");
      EXPECT_EQ(keys.calls, std::vector<std::string>{"CreateKey " + kOwner + " " + kAppID + " []"});
    } else {
      expectAnswer(w, 400, "{\"error\":\"invalid request body\"}\n");
      EXPECT_TRUE(keys.calls.empty());
    }
  }
}

TEST(KeyHandlersTest, ErrorsMapToStatuses) {
  const struct {
    const char* name;
    Status fail;
    int status;
    std::string body;
  } cases[] = {
      {"label", ErrLabelRequired, 400, "{\"error\":\"label is required\"}\n"},
      {"limit", ErrKeyLimitReached, 409, "{\"error\":\"api key limit reached\"}\n"},
      {"not found", Status(ErrNotFound).Wrap("owner check"), 404,
       "{\"error\":\"app not found\"}\n"},
      {"other", ErrBroken, 500, "{\"error\":\"internal error\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::LogCapture logs;
    fakeKeys keys;
    keys.fail = c.fail;
    for (const server::Handle& handle : {CreateKey(keys), ListKeys(keys), RevokeKey(keys)}) {
      expectAnswer(call(handle, "{\"label\":\"ci\"}"), c.status, c.body);
    }
    // Each of the three handlers reached the service once; the list and revoke handlers ignore the
    // label body.
    EXPECT_EQ(keys.calls.size(), 3u);
    // Error answers, the 500 included, leave nothing in the log capture.
    EXPECT_TRUE(logs.Lines().empty());
  }
}

}  // namespace
}  // namespace velmo::registry
