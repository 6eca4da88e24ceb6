// The fixed error values of package registry. Callers compare with Is(status, ErrX); wrapping
// keeps the identity.
#pragma once

#include "base/error.hpp"

namespace velmo::registry {

// No such app or realm, or the caller does not own it: a foreign record is indistinguishable from
// a missing one. The realm operations use the same value.
inline constexpr Error ErrNotFound{"app not found"};
// A redirect URI that is not an absolute http or https URL with a host.
inline constexpr Error ErrInvalidRedirectURI{"redirect_uri must be an absolute http(s) URL"};
// A webhook URL that is not an absolute http or https URL with a host, holds user information
// or is longer than 2,048 bytes.
inline constexpr Error ErrInvalidWebhookURL{"invalid webhook url"};
// A client type other than "confidential" and "public".
inline constexpr Error ErrInvalidClientType{"client_type must be \"confidential\" or \"public\""};
// The realm still holds at least one app and cannot be deleted.
inline constexpr Error ErrRealmNotEmpty{"realm still has apps"};
// A key label that is empty once surrounding white space is removed.
inline constexpr Error ErrLabelRequired{"label is required"};
// The app already holds the most keys it may have.
inline constexpr Error ErrKeyLimitReached{"api key limit reached"};
// The presented API key belongs to no app.
inline constexpr Error ErrInvalidAPIKey{"invalid api key"};

}  // namespace velmo::registry
