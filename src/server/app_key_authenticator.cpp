#include "server/app_key_authenticator.hpp"

#include "apikey/apikey.hpp"

namespace velmo::server_main {
namespace {

// The join drops keys whose app is gone, though the cascade should leave none.
constexpr std::string_view kResolveAPIKey =
    "SELECT app.id, app.realm_id FROM api_key JOIN app ON app.id = api_key.app_id"
    " WHERE api_key.hash = $1";

}  // namespace

Result<auth::APIKeyApp> appKeyAuthenticator::AuthenticateByAPIKey(const Context& ctx,
                                                                  const std::string& key) {
  auth::APIKeyApp app;
  Status st =
      conn_.QueryRow(ctx, kResolveAPIKey, {apikey::Hash(key)}).Scan(app.app_id, app.realm_id);
  if (!st.ok()) {
    if (Is(st, db::ErrNoRows)) return auth::ErrInvalidAPIKey;
    return st;
  }
  return app;
}

}  // namespace velmo::server_main
