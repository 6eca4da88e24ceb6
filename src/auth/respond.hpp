// The small response writers the session endpoints and guards share.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "servicekit/server/http.hpp"

namespace velmo::auth {

// Marks an answer that carries access or refresh tokens: Cache-Control no-store and Pragma
// no-cache, so no browser or intermediary keeps a copy. Call before the status is written.
void setNoStore(server::ResponseWriter& w);

// {"error":message} and a line feed after `status`, without a Content-Type of our own: the
// server's content detection labels it.
void writeBareError(server::ResponseWriter& w, int status, std::string_view message);

// {"error":message} and a line feed as a plain-text error answer (text/plain; charset=utf-8,
// X-Content-Type-Options: nosniff).
void writePlainError(server::ResponseWriter& w, int status, std::string_view message);

}  // namespace velmo::auth
