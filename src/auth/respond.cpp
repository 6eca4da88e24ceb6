/*
 * Builds the shared error answers. Both writers send the same JSON error body and differ only in
 * whether they set plain-text headers first; setNoStore only adds cache headers.
 */
#include "auth/respond.hpp"

#include <string>

#include "base/json.hpp"

namespace velmo::auth {
namespace {

// Puts the message through json::AppendString as the value of a single error key, then closes the
// object and ends the body with a line feed.
std::string errorBody(std::string_view message) {
  std::string body = "{\"error\":";
  json::AppendString(body, message);
  body += "}\n";
  return body;
}

}  // namespace

void setNoStore(server::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
}

void writeBareError(server::ResponseWriter& w, int status, std::string_view message) {
  w.WriteHeader(status);
  w.Write(errorBody(message));
}

void writePlainError(server::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(errorBody(message));
}

}  // namespace velmo::auth
