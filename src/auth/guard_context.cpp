/*
 * Keeps the caller values that the guards verified in the request context, and reads them back for
 * handlers. Each writer returns a new context layered on the given one. Each reader yields an
 * empty string when its value was never set.
 */
#include "auth/guard_context.hpp"

#include <utility>

namespace velmo::auth {
namespace {

// Lookup goes by these key objects, not by their names: another ContextKey also named identity_id
// reads as unset here.
const ContextKey identityKeyType{"identity_id"};
const ContextKey familyKeyType{"family_id"};
const ContextKey apiAppIDKeyType{"api_app_id"};
const ContextKey apiAppRealmKeyType{"api_app_realm_id"};
const ContextKey clientAddressKeyType{"client_address"};

// An unset value and a value set to the empty string both read as empty.
std::string valueOf(const Context& ctx, const ContextKey& key) {
  const auto* v = ctx.Value<std::string>(key);
  return v != nullptr ? *v : std::string();
}

}  // namespace

std::string IdentityID(const Context& ctx) { return valueOf(ctx, identityKeyType); }
std::string FamilyID(const Context& ctx) { return valueOf(ctx, familyKeyType); }
std::string APIKeyAppID(const Context& ctx) { return valueOf(ctx, apiAppIDKeyType); }
std::string APIKeyAppRealmID(const Context& ctx) { return valueOf(ctx, apiAppRealmKeyType); }
std::string ClientAddress(const Context& ctx) { return valueOf(ctx, clientAddressKeyType); }

Context WithAPIKeyApp(const Context& ctx, std::string app_id, std::string realm_id) {
  return ctx.WithValue(apiAppIDKeyType, std::move(app_id))
      .WithValue(apiAppRealmKeyType, std::move(realm_id));
}

Context withIdentity(const Context& ctx, std::string identity_id, std::string family_id) {
  return ctx.WithValue(identityKeyType, std::move(identity_id))
      .WithValue(familyKeyType, std::move(family_id));
}

Context withClientAddress(const Context& ctx, std::string address) {
  return ctx.WithValue(clientAddressKeyType, std::move(address));
}

}  // namespace velmo::auth
