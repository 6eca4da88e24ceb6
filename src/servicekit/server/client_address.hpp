// The client's address as the rate limits, the lockout and the session records count it.
#pragma once

#include <string>

#include "servicekit/server/http.hpp"

namespace velmo::server {

// The peer's host; or, when the peer is this machine's loopback address (a reverse proxy here)
// and `trusted_proxy_hops` is N > 0, the N-th entry of X-Forwarded-For from the right, the one
// the nearest trusted proxy added (the left-most when there are fewer than N). Entries left of
// it were written by the client and are never believed. May be empty.
std::string ClientAddress(const Request& r, int trusted_proxy_hops);

}  // namespace velmo::server
