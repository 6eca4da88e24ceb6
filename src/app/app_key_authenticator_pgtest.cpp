/*
 * Tests the API-key adapter against Postgres. A seeded key resolves to its app and realm. An
 * altered key, an empty key, the bare "vlm_sk_" string and a key of a deleted app each fail with
 * auth's invalid-key error. A failure from a closed connection comes through as some other error.
 */
#include <gtest/gtest.h>

#include "apikey/apikey.hpp"
#include "app/app_key_authenticator.hpp"
#include "base/encoding.hpp"
#include "database/testing/seed.hpp"
#include "registry/postgres_key_store.hpp"
#include "registry/postgres_store.hpp"
#include "registry/service.hpp"

namespace velmo::app {
namespace {

// The adapter over the key service and stores the server builds, all on `conn`.
struct keyStack {
  // Members initialise in declaration order, so both stores exist before the services that take
  // references to them; reordering the fields would hand the services unconstructed stores.
  explicit keyStack(db::Connection& conn) : apps(conn), keys(conn) {}
  registry::postgresAppStore apps;
  registry::AppService app_service{apps, SystemClock()};
  registry::postgresAPIKeyStore keys;
  registry::APIKeyService key_service{app_service, keys, SystemClock()};
  appKeyAuthenticator authenticator{key_service};
};

class AppKeyAuthenticatorTest : public database::testing::SeedingPgTest {};

TEST_F(AppKeyAuthenticatorTest, ResolvesKeysOfExistingApps) {
  const Context ctx;
  const std::string realm = NewOwnerlessRealm("r");
  const std::string owner = NewIdentity(realm, "o@example.com");
  const std::string app = NewApp(realm, owner);
  ASSERT_FALSE(HasFailure());
  const std::string key = apikey::Generate()->plaintext;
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
  // Swapping between 'A' and 'B' always changes the last character, whatever it was.
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  // An empty key and the bare "vlm_sk_" string must fail the same way as a wrong key.
  for (const std::string& bad : {altered, std::string(), std::string("vlm_sk_")}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(Is(auth.AuthenticateByAPIKey(ctx, bad), auth::ErrInvalidAPIKey));
  }

  // Deleting the app takes its keys with it.
  ASSERT_TRUE(pool().Exec(ctx, "DELETE FROM app WHERE id = $1", {app}).ok());
  EXPECT_TRUE(Is(auth.AuthenticateByAPIKey(ctx, key), auth::ErrInvalidAPIKey));
}

TEST_F(AppKeyAuthenticatorTest, DatabaseErrorsPassThrough) {
  // A pool of its own, closed before use, so the lookup fails inside the database layer rather
  // than finding no row.
  Result<std::unique_ptr<db::Connection>> closed = db::NewPostgresPool(schema().ConnString());
  ASSERT_TRUE(closed.ok());
  (*closed)->Close();
  keyStack stack(**closed);
  appKeyAuthenticator& auth = stack.authenticator;
  Result<auth::APIKeyApp> got = auth.AuthenticateByAPIKey(Context(), "vlm_sk_x");
  EXPECT_FALSE(got.ok());
  // The failure must not be mapped to invalid-key; only the registry's invalid-key error is
  // translated.
  EXPECT_FALSE(Is(got, auth::ErrInvalidAPIKey));
}

}  // namespace
}  // namespace velmo::app
