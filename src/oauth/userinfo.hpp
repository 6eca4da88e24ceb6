// The OpenID Connect userinfo endpoint, GET and POST /userinfo: the signed-in user's claims for
// an app, read with the access token the app received for that user. "sub" always; "email" and
// "email_verified" with the scope "email", "name" with "profile" (when the user has set one).
// An access token whose scope lacks "openid" is refused with insufficient_scope, and every other
// refusal is a 401 with an RFC 6750 Bearer challenge.
#pragma once

#include <string>
#include <string_view>

#include "identity/reader.hpp"
#include "servicekit/server/http.hpp"
#include "token/verifier.hpp"

namespace velmo::oauth {

// GET/POST /userinfo. `verifier` and `identities` must outlive the handle; console tokens (those
// for `console_audience`) are refused.
server::Handle UserInfoHandler(const token::Verifier& verifier, identity::Reader& identities,
                               std::string console_audience);

// The "aud" claim of a compact token when it is a string, read without checking anything: only
// to choose the audience the verifier then holds the token to. Empty when there is none.
std::string unverifiedAudience(std::string_view token);

}  // namespace velmo::oauth
