// appKeyAuthenticator: resolves a presented API key to its app for the session endpoints and the
// app-mode guards, reading the api_key table by the key's hash.
#pragma once

#include "auth/app_key.hpp"
#include "servicekit/db/connection.hpp"

namespace velmo::server_main {

// Safe for concurrent use; every call reads the table, so a revoked key (its row deleted, or its
// app deleted with it) stops working with the next request.
class appKeyAuthenticator final : public auth::AppKeyAuthenticator {
 public:
  // `conn` is the pool; it must outlive the adapter.
  explicit appKeyAuthenticator(db::Connection& conn) : conn_(conn) {}

  // The app and its realm for `key`. Fails with auth::ErrInvalidAPIKey when no key of an
  // existing app has that hash; database errors pass through unchanged.
  Result<auth::APIKeyApp> AuthenticateByAPIKey(const Context& ctx, const std::string& key) override;

 private:
  db::Connection& conn_;
};

}  // namespace velmo::server_main
