// Test support: rows of the application's own tables (realm, identity) that most database suites
// need before they can test anything, written in one place with the schema's own defaults. The
// server kit's fixture (servicekit/db/testing) knows no table of the application; this one does.
//
//   class EmailStoreTest : public velmo::database::testing::SeedingPgTest {};
//   TEST_F(EmailStoreTest, X) { const std::string realm = NewOwnerlessRealm("Acme"); ... }
//
// Give the test target DEPS velmo_dbseed and LABELS db.
#pragma once

#include <string>
#include <string_view>

#include "servicekit/db/testing/pgfixture.hpp"

namespace velmo::database::testing {

// PgTest with the seeding helpers. A failed insert fails the running test.
class SeedingPgTest : public db::testing::PgTest {
 protected:
  // A realm without owner, as the Console Realm is; returns its id.
  std::string NewOwnerlessRealm(std::string_view name = "Console") const;
  // An identity of `realm_id` whose password hash matches no password; returns its id.
  std::string NewIdentity(std::string_view realm_id, std::string_view email) const;
  // An app of `realm_id` owned by `owner_identity_id`, without redirect URIs; returns its id.
  std::string NewApp(std::string_view realm_id, std::string_view owner_identity_id,
                     std::string_view name = "app") const;
};

}  // namespace velmo::database::testing
