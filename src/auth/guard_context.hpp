// The caller's identity as the request guards record it in the request context. Each value sits
// under a key private to this package, so nothing else can set or overwrite it by accident.
#pragma once

#include <string>

#include "base/context.hpp"

namespace velmo::auth {

// The identity id (the access token's subject); empty when no guard set it.
std::string IdentityID(const Context& ctx);
// The refresh-token family named by the access token; empty when no guard set it.
std::string FamilyID(const Context& ctx);
// The app whose API key authenticated the request; empty outside app mode.
std::string APIKeyAppID(const Context& ctx);
// That app's realm; empty outside app mode.
std::string APIKeyAppRealmID(const Context& ctx);
// The client address of the request (server::ClientAddress), for the lockout of password checks
// behind the guards; empty when no guard set it.
std::string ClientAddress(const Context& ctx);

// A context carrying the API app id and its realm id.
Context WithAPIKeyApp(const Context& ctx, std::string app_id, std::string realm_id);
// A context carrying the identity id and family id of a verified access token.
Context withIdentity(const Context& ctx, std::string identity_id, std::string family_id);
// A context carrying the client address.
Context withClientAddress(const Context& ctx, std::string address);

}  // namespace velmo::auth
