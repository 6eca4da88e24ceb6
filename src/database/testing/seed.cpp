/*
 * Inserts one row into realm, identity or app through the fixture's pool and returns the id
 * scanned from RETURNING. A failed insert or scan is reported with EXPECT_TRUE, so the test fails
 * but keeps running, and the helper then returns an empty id.
 */
#include "database/testing/seed.hpp"

namespace velmo::database::testing {

namespace {

// Only the name is given; every other column, the id included, takes the schema's default.
constexpr std::string_view kInsertOwnerlessRealm =
    "INSERT INTO realm (name) VALUES ($1) RETURNING id";
constexpr std::string_view kInsertIdentity =
    "INSERT INTO identity (id, realm_id, email, password_hash, created_at)"
    " VALUES (gen_random_uuid(), $1, $2, 'x', now()) RETURNING id";
// The app starts with an empty redirect_uris array.
constexpr std::string_view kInsertApp =
    "INSERT INTO app (id, realm_id, owner_identity_id, name, redirect_uris, created_at)"
    " VALUES (gen_random_uuid(), $1, $2, $3, '{}', now()) RETURNING id";

}  // namespace

std::string SeedingPgTest::NewOwnerlessRealm(std::string_view name) const {
  std::string id;
  Status s = pool().QueryRow(Context(), kInsertOwnerlessRealm, {name}).Scan(id);
  EXPECT_TRUE(s.ok()) << s.message();
  return id;
}

std::string SeedingPgTest::NewIdentity(std::string_view realm_id, std::string_view email) const {
  std::string id;
  Status s = pool().QueryRow(Context(), kInsertIdentity, {realm_id, email}).Scan(id);
  EXPECT_TRUE(s.ok()) << s.message();
  return id;
}

std::string SeedingPgTest::NewApp(std::string_view realm_id, std::string_view owner_identity_id,
                                  std::string_view name) const {
  std::string id;
  Status s = pool().QueryRow(Context(), kInsertApp, {realm_id, owner_identity_id, name}).Scan(id);
  EXPECT_TRUE(s.ok()) << s.message();
  return id;
}

}  // namespace velmo::database::testing
