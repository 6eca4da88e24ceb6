// The console's apps and realms through the real binary: a console account seeded in a private
// schema signs in, makes an app (which brings its realm and first API key), configures and
// deletes them, and the key made with the app is what app servers authenticate with, both to
// exchange an authorization code and to refresh the session it started; an app with a webhook
// URL hears of its users' registrations.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <sstream>

#include "base/encoding.hpp"
#include "db_harness.hpp"
#include "token/test_support.hpp"

namespace {

using namespace e2e;
using velmo::Context;

constexpr char kConsoleRealm[] = "0f000000-0000-4000-8000-000000000001";
constexpr char kOwner[] = "0f000000-0000-4000-8000-000000000002";
constexpr char kEmail[] = "builder@example.com";
constexpr char kPassword[] = "staple battery horse";

class RegistryE2E : public SchemaServerTest<RegistryE2E> {
 public:
  static constexpr const char* kSchema = "e2e_registry";

  // The Console Realm with one account.
  static bool Seed() { return SeedConsoleAccount(kConsoleRealm, kOwner, kEmail, kPassword); }

  // "Authorization: Bearer <console token>" for the seeded account.
  static std::string ConsoleAuth() { return ConsoleBearer(kConsoleRealm, kEmail, kPassword); }

  // How the app-client refresh judges `key`: 401 for a key it does not know, 400 (no such
  // refresh token) for one it accepts.
  static int RefreshWithKey(const std::string& key) {
    return Send(port(), "POST", "/api/v1/refresh",
                "Authorization: Basic " + velmo::Base64Encode("client:" + key) +
                    "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                "grant_type=refresh_token&refresh_token=unknown")
        .result_int();
  }
};

TEST_F(RegistryE2E, AppLifeFromCreationToItsRealmsDeletion) {
  const std::string auth = ConsoleAuth();
  const std::string json = "Content-Type: application/json\r\n";

  // Creation: the app, its own realm and its first key, shown this once.
  Response created = Send(port(), "POST", "/api/v1/apps", auth + json, R"({"name":"Shop"})");
  ASSERT_EQ(created.result_int(), 201) << created.body();
  EXPECT_EQ(created[http::field::content_type], "application/json");
  const nlohmann::json app = Body(created);
  const std::string id = app.value("id", "");
  const std::string realm = app.value("realm_id", "");
  const std::string key = app.value("api_key", "");
  EXPECT_TRUE(velmo::IsUUID(id)) << created.body();
  EXPECT_TRUE(velmo::IsUUID(realm)) << created.body();
  EXPECT_NE(realm, kConsoleRealm);
  EXPECT_EQ(app.value("name", ""), "Shop");
  EXPECT_EQ(app["redirect_uris"], nlohmann::json::array());
  EXPECT_EQ(key.size(), 50u);
  EXPECT_TRUE(key.starts_with("vlm_sk_"));
  EXPECT_EQ(RefreshWithKey(key), 400);
  EXPECT_EQ(RefreshWithKey("vlm_sk_" + std::string(43, 'A')), 401);

  // Reads never show the key again.
  Response one = Send(port(), "GET", "/api/v1/apps/" + id, auth);
  ASSERT_EQ(one.result_int(), 200);
  EXPECT_FALSE(Body(one).contains("api_key"));
  Response list = Send(port(), "GET", "/api/v1/apps", auth);
  ASSERT_EQ(list.result_int(), 200);
  ASSERT_EQ(Body(list).size(), 1u) << list.body();
  EXPECT_EQ(Body(list)[0].value("id", ""), id);
  Response missing = Send(port(), "GET", "/api/v1/apps/" + velmo::NewUUID(), auth);
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "{\"error\":\"app not found\"}\n");

  // Configuration.
  Response patched = Send(port(), "PATCH", "/api/v1/apps/" + id, auth + json,
                          R"({"redirect_uris":["https://shop.example/cb"],)"
                          R"("webhook_url":"https://shop.example/hooks"})");
  ASSERT_EQ(patched.result_int(), 200) << patched.body();
  EXPECT_EQ(Body(patched)["redirect_uris"], nlohmann::json::array({"https://shop.example/cb"}));
  EXPECT_EQ(Body(patched).value("webhook_url", ""), "https://shop.example/hooks");

  // Names: trimmed, and one per owner in any letter case; the realm is renamed on its own.
  Response twin = Send(port(), "POST", "/api/v1/apps", auth + json, R"({"name":" sHOP "})");
  EXPECT_EQ(twin.result_int(), 409);
  EXPECT_EQ(twin.body(), "{\"error\":\"app name already in use\"}\n");
  Response renamed =
      Send(port(), "PATCH", "/api/v1/apps/" + id, auth + json, R"({"name":"  Shop online "})");
  ASSERT_EQ(renamed.result_int(), 200) << renamed.body();
  EXPECT_EQ(Body(renamed).value("name", ""), "Shop online");
  EXPECT_EQ(Body(renamed)["redirect_uris"], nlohmann::json::array({"https://shop.example/cb"}));
  Response blank = Send(port(), "PATCH", "/api/v1/realms/" + realm, auth + json,
                        R"({"name":" ","registration_enabled":false})");
  EXPECT_EQ(blank.result_int(), 400);
  EXPECT_EQ(blank.body(), "{\"error\":\"name is required\"}\n");
  Response realm_renamed =
      Send(port(), "PATCH", "/api/v1/realms/" + realm, auth + json, R"({"name":"Shop customers"})");
  ASSERT_EQ(realm_renamed.result_int(), 200) << realm_renamed.body();
  EXPECT_EQ(Body(realm_renamed).value("name", ""), "Shop customers");
  EXPECT_EQ(Body(realm_renamed).value("registration_enabled", false), true);

  // The realm: listed with its app, the Console Realm never; registration can be switched off.
  Response realms = Send(port(), "GET", "/api/v1/realms", auth);
  ASSERT_EQ(realms.result_int(), 200);
  ASSERT_EQ(Body(realms).size(), 1u) << realms.body();
  EXPECT_EQ(Body(realms)[0].value("id", ""), realm);
  EXPECT_EQ(Body(realms)[0].value("app_count", -1), 1);
  Response toggled = Send(port(), "PATCH", "/api/v1/realms/" + realm, auth + json,
                          R"({"registration_enabled":false})");
  ASSERT_EQ(toggled.result_int(), 200) << toggled.body();
  EXPECT_EQ(Body(toggled).value("registration_enabled", true), false);
  EXPECT_EQ(Send(port(), "GET", "/api/v1/realms/" + std::string(kConsoleRealm), auth).result_int(),
            404);

  // Deletion: the realm only once its app is gone; the app's key goes with the app.
  Response busy = Send(port(), "DELETE", "/api/v1/realms/" + realm, auth);
  EXPECT_EQ(busy.result_int(), 409) << busy.body();
  EXPECT_EQ(Send(port(), "DELETE", "/api/v1/apps/" + id, auth).result_int(), 204);
  EXPECT_EQ(RefreshWithKey(key), 401);
  EXPECT_EQ(Send(port(), "GET", "/api/v1/apps/" + id, auth).result_int(), 404);
  EXPECT_EQ(Send(port(), "DELETE", "/api/v1/realms/" + realm, auth).result_int(), 204);
  EXPECT_EQ(Send(port(), "GET", "/api/v1/realms/" + realm, auth).result_int(), 404);
}

TEST_F(RegistryE2E, ConsoleGuardAndLabels) {
  // Without a console token nothing is reached; the refusal is the console guard's.
  for (const char* target : {"/api/v1/apps", "/api/v1/realms"}) {
    SCOPED_TRACE(target);
    Response res = Send(port(), "GET", target);
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), "{\"error\":\"missing Authorization header\"}\n");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  }
  // Requests to an app are counted under the route's label, never under the id they named.
  const std::string auth = ConsoleAuth();
  const std::string id = velmo::NewUUID();
  EXPECT_EQ(Send(port(), "GET", "/api/v1/apps/" + id, auth).result_int(), 404);
  Response metrics = Send(port(), "GET", "/metrics");
  bool labelled = false;
  std::istringstream in(metrics.body());
  for (std::string line; std::getline(in, line);) {
    labelled = labelled || (line.starts_with("http_requests_total{") &&
                            line.find("path=\"/api/v1/apps/id\"") != std::string::npos &&
                            line.find("status=\"404\"") != std::string::npos);
    EXPECT_EQ(line.find(id), std::string::npos) << line;
  }
  EXPECT_TRUE(labelled) << metrics.body();
}

// Takes one HTTP request on a port of its own and answers it 204.
class hookReceiver {
 public:
  hookReceiver() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(sock, buf, req, ec);
      if (ec) return;
      const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      asio::write(sock, asio::buffer(answer), ec);
      got_.set_value(std::move(req));
    });
  }
  ~hookReceiver() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/hook";
  }
  // The request, once it came; the worker looks for due deliveries every 5 seconds.
  std::optional<http::request<http::string_body>> Wait() {
    auto f = got_.get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::promise<http::request<http::string_body>> got_;
  std::thread thread_;
};

// An app's whole sign-in story: a user registers (the app hears of it by a signed webhook), signs
// in on the hosted page, the app's server exchanges the code for tokens and refreshes them.
TEST_F(RegistryE2E, UserRegistersSignsInAndTheAppExchangesTheCode) {
  hookReceiver receiver;
  const std::string auth = ConsoleAuth();
  const std::string json = "Content-Type: application/json\r\n";
  const std::string form_type = "Content-Type: application/x-www-form-urlencoded\r\n";
  Response created = Send(port(), "POST", "/api/v1/apps", auth + json, R"({"name":"Cafe"})");
  ASSERT_EQ(created.result_int(), 201) << created.body();
  const std::string app = Body(created).value("id", "");
  const std::string realm = Body(created).value("realm_id", "");
  const std::string key = Body(created).value("api_key", "");
  const std::string redirect = "https://cafe.example/cb";
  Response patched =
      Send(port(), "PATCH", "/api/v1/apps/" + app, auth + json,
           R"({"redirect_uris":[")" + redirect + R"("],"webhook_url":")" + receiver.URL() + "\"}");
  ASSERT_EQ(patched.result_int(), 200) << patched.body();

  // Registration answers at once; the app hears of it from the delivery worker.
  Response registered =
      Send(port(), "POST", "/api/v1/register", json,
           R"({"realm_id":")" + realm + R"(","email":"guest@example.com","password":"pa55word"})");
  ASSERT_EQ(registered.result_int(), 202) << registered.body();
  std::optional<http::request<http::string_body>> hook = receiver.Wait();
  ASSERT_TRUE(hook.has_value()) << server_->proc->Log();
  EXPECT_EQ(hook->method_string(), "POST");
  EXPECT_EQ((*hook)["Content-Type"], "application/json");
  EXPECT_EQ((*hook)["X-Velmo-Webhook-Event"], "identity.registered");
  const nlohmann::json event = nlohmann::json::parse(hook->body(), nullptr, false);
  EXPECT_EQ(event.value("event_id", ""), std::string((*hook)["X-Velmo-Webhook-Id"]));
  EXPECT_EQ(event.value("realm_id", ""), realm);
  EXPECT_EQ(event["data"].value("email", ""), "guest@example.com");
  const std::string user = event["data"].value("identity_id", "");
  // The signature verifies with the published key of the id sent along.
  const nlohmann::json jwks = Body(Send(port(), "GET", "/.well-known/jwks.json"));
  bool verified = false;
  for (const auto& k : jwks["keys"]) {
    if (k.value("kid", "") != std::string((*hook)["X-Velmo-Webhook-Key-Id"])) continue;
    velmo::token::JWK jwk;
    jwk.n = k.value("n", "");
    jwk.e = k.value("e", "");
    verified = velmo::token::tokentest::VerifyWithJWK(
        jwk, hook->body(), std::string((*hook)["X-Velmo-Webhook-Signature"]));
  }
  EXPECT_TRUE(verified) << jwks.dump();

  // The address is confirmed (as the emailed link would); the user signs in on the hosted page
  // and the browser goes back to the app with a code and the app's state.
  const Context ctx;
  ASSERT_TRUE(schema_->pool()
                  .Exec(ctx, "UPDATE identity SET email_verified = true WHERE id = $1", {user})
                  .ok());
  const std::string encoded_redirect = "https%3A%2F%2Fcafe.example%2Fcb";
  Response signed_in = Send(port(), "POST", "/authorize", form_type,
                            "app=" + app + "&redirect_uri=" + encoded_redirect +
                                "&state=s-1&email=guest%40example.com&password=pa55word");
  ASSERT_EQ(signed_in.result_int(), 302) << signed_in.body();
  const std::string location(signed_in[http::field::location]);
  ASSERT_TRUE(location.starts_with(redirect + "?code=")) << location;
  ASSERT_TRUE(location.ends_with("&state=s-1")) << location;
  const std::string code =
      location.substr(redirect.size() + 6, location.find('&') - redirect.size() - 6);

  const std::string basic = "Authorization: Basic " + velmo::Base64Encode("client:" + key) + "\r\n";
  const std::string exchange =
      "grant_type=authorization_code&code=" + code + "&redirect_uri=" + encoded_redirect;
  Response tokens = Send(port(), "POST", "/api/v1/token", basic + form_type, exchange);
  ASSERT_EQ(tokens.result_int(), 200) << tokens.body();
  EXPECT_EQ(tokens[http::field::content_type], "application/json");
  const nlohmann::json got = Body(tokens);
  // No scope was asked for: no ID token and no scope member.
  ASSERT_EQ(got.size(), 4u) << tokens.body();
  EXPECT_EQ(got.value("token_type", ""), "Bearer");
  EXPECT_EQ(got.value("expires_in", 0), 300);
  // The access token is the user's, for the app.
  const nlohmann::json payload = Claims(got.value("access_token", ""));
  ASSERT_TRUE(payload.is_object());
  EXPECT_EQ(payload.value("sub", ""), user);
  EXPECT_EQ(payload.value("aud", ""), app);

  // The code is spent; the refresh token rotates with the same key; no key, no exchange.
  Response again = Send(port(), "POST", "/api/v1/token", basic + form_type, exchange);
  EXPECT_EQ(again.result_int(), 400);
  EXPECT_EQ(again.body(), "{\"error\":\"invalid_grant\"}\n");
  Response refreshed =
      Send(port(), "POST", "/api/v1/refresh", basic + form_type,
           "grant_type=refresh_token&refresh_token=" + got.value("refresh_token", ""));
  EXPECT_EQ(refreshed.result_int(), 200) << refreshed.body();
  EXPECT_EQ(Send(port(), "POST", "/api/v1/token", form_type, exchange).result_int(), 401);
}

}  // namespace
