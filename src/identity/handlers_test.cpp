#include "identity/handlers.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "auth/guard_context.hpp"
#include "auth/recorder_test.hpp"
#include "servicekit/logs/capture.hpp"

namespace velmo::identity {
namespace {

using auth::testing::Recorder;

constexpr std::string_view kID = "99999999-9999-4999-8999-999999999999";

// Answers with `identity` or fails with `fail`; records the ids asked for.
class fakeReader final : public Reader {
 public:
  Result<Identity> Get(const Context&, std::string_view id) override {
    asked.emplace_back(id);
    if (!fail.ok()) return fail;
    return identity;
  }
  Identity identity;
  Status fail;
  std::vector<std::string> asked;
};

TEST(MeTest, Answers) {
  Identity stored;
  stored.ID = std::string(kID);
  stored.RealmID = "11111111-1111-4111-8111-111111111111";
  stored.Email = "a<b>&c@example.com";
  stored.PasswordHash = "$2a$10$secretsecretsecretsecretsecretsecretsecretsecretsecre";
  stored.EmailVerified = true;
  stored.FullName = "Ann";

  struct Case {
    std::string name;
    Status fail;
    int status;
    std::string body;
    std::string log_error;  // empty: no log line
  };
  const Case cases[] = {
      {"found", OkStatus(), 200,
       "{\"id\":\"99999999-9999-4999-8999-999999999999\","
       "\"realm_id\":\"11111111-1111-4111-8111-111111111111\","
       "\"email\":\"a\\u003cb\\u003e\\u0026c@example.com\",\"email_verified\":true}\n",
       ""},
      {"not found", ErrNotFound, 500, "{\"error\":\"failed to load profile\"}\n",
       "identity not found"},
      {"store failure", Status::Message("connection refused"), 500,
       "{\"error\":\"failed to load profile\"}\n", "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::LogCapture logs;
    fakeReader reader;
    reader.identity = stored;
    reader.fail = c.fail;
    server::Request r;
    r.ctx = auth::withIdentity(r.ctx, std::string(kID), "family");
    Recorder w;
    Me(reader)(w, r, {});

    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(reader.asked, std::vector<std::string>{std::string(kID)});
    const auto lines = logs.Lines();
    if (c.log_error.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    const auto line = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(line["level"], "error");
    EXPECT_EQ(line["message"], "Failed to load identity");
    EXPECT_EQ(line["error"], c.log_error);
  }
}

}  // namespace
}  // namespace velmo::identity
