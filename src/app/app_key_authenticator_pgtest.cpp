#include <gtest/gtest.h>

#include "apikey/apikey.hpp"
#include "base/encoding.hpp"
#include "registry/postgres_key_store.hpp"
#include "registry/postgres_store.hpp"
#include "registry/service.hpp"
#include "app/app_key_authenticator.hpp"
#include "servicekit/db/testing/pgfixture.hpp"

namespace velmo::app {
namespace {

// The adapter over the key service and stores the server builds, all on `conn`.
struct keyStack {
  explicit keyStack(db::Connection& conn) : apps(conn), keys(conn) {}
  registry::postgresAppStore apps;
  registry::AppService app_service{apps, SystemClock()};
  registry::postgresAPIKeyStore keys;
  registry::APIKeyService key_service{app_service, keys, SystemClock()};
  appKeyAuthenticator authenticator{key_service};
};

class AppKeyAuthenticatorTest : public db::testing::PgTest {};

TEST_F(AppKeyAuthenticatorTest, ResolvesKeysOfExistingApps) {
  const Context ctx;
  std::string realm;
  ASSERT_TRUE(
      pool().QueryRow(ctx, "INSERT INTO realm (name) VALUES ('r') RETURNING id").Scan(realm).ok());
  const std::string owner = NewUUID();
  const std::string app = NewUUID();
  ASSERT_TRUE(pool()
                  .Exec(ctx,
                        "INSERT INTO identity (id, realm_id, email, password_hash, created_at)"
                        " VALUES ($1, $2, 'o@example.com', 'x', now())",
                        {owner, realm})
                  .ok());
  ASSERT_TRUE(pool()
                  .Exec(ctx,
                        "INSERT INTO app (id, realm_id, owner_identity_id, name, redirect_uris,"
                        " created_at) VALUES ($1, $2, $3, 'app', '{}', now())",
                        {app, realm, owner})
                  .ok());
  const std::string key = apikey::Generate()->Plaintext;
  ASSERT_TRUE(pool()
                  .Exec(ctx, "INSERT INTO api_key (app_id, hash, label) VALUES ($1, $2, 'Admin')",
                        {app, apikey::Hash(key)})
                  .ok());

  // The row is seeded the way the end-to-end tests seed it: the hex hash of the whole key.
  keyStack stack(pool());
  appKeyAuthenticator& auth = stack.authenticator;
  Result<auth::APIKeyApp> got = auth.AuthenticateByAPIKey(ctx, key);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->app_id, app);
  EXPECT_EQ(got->realm_id, realm);

  std::string altered = key;
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  for (const std::string& bad : {altered, std::string(), std::string("vlm_sk_")}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(Is(auth.AuthenticateByAPIKey(ctx, bad), auth::ErrInvalidAPIKey));
  }

  // Deleting the app takes its keys with it.
  ASSERT_TRUE(pool().Exec(ctx, "DELETE FROM app WHERE id = $1", {app}).ok());
  EXPECT_TRUE(Is(auth.AuthenticateByAPIKey(ctx, key), auth::ErrInvalidAPIKey));
}

TEST_F(AppKeyAuthenticatorTest, DatabaseErrorsPassThrough) {
  Result<std::unique_ptr<db::Connection>> closed = db::NewPostgresPool(schema().ConnString());
  ASSERT_TRUE(closed.ok());
  (*closed)->Close();
  keyStack stack(**closed);
  appKeyAuthenticator& auth = stack.authenticator;
  Result<auth::APIKeyApp> got = auth.AuthenticateByAPIKey(Context(), "vlm_sk_x");
  EXPECT_FALSE(got.ok());
  EXPECT_FALSE(Is(got, auth::ErrInvalidAPIKey));
}

}  // namespace
}  // namespace velmo::app
