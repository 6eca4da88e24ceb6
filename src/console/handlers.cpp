/*
 * Builds the console's admin HTTP handlers for identities within an app. Each handler reads the
 * route's app and identity ids, takes the owner from the request's auth context, checks the body
 * or query itself, then calls the AdminManager and turns its result into JSON or a 204. Every
 * manager failure goes through writeAdminError, which maps known error identities to status codes
 * and logs the rest as a 500. Responses carry only the fields in adminIdentityResponse.
 */
#include "console/handlers.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "auth/guard_context.hpp"
#include "identity/errors.hpp"
#include "identity/identity.hpp"
#include "identity/password.hpp"
#include "registry/errors.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/server/url.hpp"

namespace velmo::console {
namespace {

using ojson = nlohmann::ordered_json;

// A foreign app, a missing app and an identity outside the app's realm are answered alike, so
// the answer reveals nothing about other owners.
void writeAdminError(server::ResponseWriter& w, const server::Request& r, const Status& s) {
  // Both not-found identities map to the same 404 text, which is what keeps foreign and missing
  // records indistinguishable.
  if (Is(s, registry::ErrNotFound) || Is(s, identity::ErrNotFound)) {
    return server::WriteJSONError(w, 404, "not found");
  }
  if (Is(s, identity::ErrEmailTaken)) {
    return server::WriteJSONError(w, 409, "email already registered in realm");
  }
  if (Is(s, ErrAlreadyVerified)) return server::WriteJSONError(w, 409, ErrAlreadyVerified.text);
  if (Is(s, identity::ErrHashOverloaded)) return server::WriteOverloaded(w);
  if (Is(s, identity::ErrInvalidCursor))
    return server::WriteJSONError(w, 400, identity::ErrInvalidCursor.text);
  // Only unmapped failures are logged, with the full wrapped text; the client sees a generic
  // message.
  logs::FromContext(r.ctx).Error("console admin operation failed", {logs::Err(s)});
  server::WriteJSONError(w, 500, "internal error");
}

// adminIdentityResponse: no password hash, name or timestamp.
ojson adminIdentityResponse(const identity::Identity& i) {
  return ojson{
      {"id", i.id},
      {"realm_id", i.realm_id},
      {"email", i.email},
      {"email_verified", i.email_verified},
      {"disabled", i.disabled},
  };
}

// Reads the member `name` into `out` when it is present and not null, so that an absent key and
// a JSON null both leave `out` unset; false when the member holds another type than T.
template <typename T>
bool readMember(const nlohmann::json& object, std::string_view name, std::optional<T>& out) {
  const auto it = object.find(name);
  // true here means acceptable, not found: the caller tells absent from present by whether out was
  // set.
  if (it == object.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  out = it->get<T>();
  return true;
}

// An empty string counts as missing, so "" for email or password is refused.
bool givenNonEmpty(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

// The `limit` query parameter: a decimal number from 1 to the longest page; nullopt otherwise.
std::optional<int> pageLimit(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Trailing characters are refused, so "10x" and "" both fail; from_chars also refuses a leading
  // '+' or whitespace.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Zero, negatives and values above the maximum page size all fall to nullopt, and the caller
  // answers 400.
  if (n < 1 || n > identity::kMaxPageLimit) return std::nullopt;
  return n;
}

std::string_view appID(const server::Params& params) { return server::ParamByName(params, "id"); }
std::string_view identityID(const server::Params& params) {
  return server::ParamByName(params, "identityId");
}

}  // namespace

server::Handle ListIdentitiesHandler(AdminManager& admin) {
  return [&admin](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    const server::QueryValues query = server::ParseQuery(r.raw_query);
    // Any of the three parameters switches to the paged search; without them the plain list is
    // returned.
    if (query.Has("q") || query.Has("limit") || query.Has("cursor")) {
      int limit = kDefaultPageLimit;
      if (query.Has("limit")) {
        std::optional<int> given = pageLimit(query.Get("limit"));
        if (!given)
          return server::WriteJSONError(w, 400, "limit must be a whole number from 1 to 200");
        limit = *given;
      }
      Result<identity::CursorPage> page =
          admin.SearchIdentities(r.ctx, auth::IdentityID(r.ctx), appID(params), query.Get("q"),
                                 limit, query.Get("cursor"));
      // The cursor is passed unchecked; an invalid one comes back as ErrInvalidCursor and becomes
      // a 400.
      if (!page.ok()) return writeAdminError(w, r, page.status());
      ojson identities = ojson::array();
      for (const identity::Identity& i : page->identities) {
        identities.push_back(adminIdentityResponse(i));
      }
      return server::WriteJSON(w, 200,
                               ojson{{"identities", std::move(identities)},
                                     {"next_cursor", page->next_cursor},
                                     {"total", page->total}});
    }
    Result<std::vector<identity::Identity>> list =
        admin.ListIdentities(r.ctx, auth::IdentityID(r.ctx), appID(params));
    if (!list.ok()) return writeAdminError(w, r, list.status());
    ojson out = ojson::array();
    for (const identity::Identity& i : *list) out.push_back(adminIdentityResponse(i));
    server::WriteJSON(w, 200, out);
  };
}

server::Handle ResendVerificationHandler(AdminManager& admin) {
  return [&admin](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    Status s =
        admin.ResendVerification(r.ctx, auth::IdentityID(r.ctx), appID(params), identityID(params));
    if (!s.ok()) return writeAdminError(w, r, s);
    w.WriteHeader(204);
  };
}

server::Handle CreateIdentityHandler(AdminManager& admin) {
  return [&admin](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    std::optional<nlohmann::json> body = server::DecodeJSONObject(r.body, kBodyLimit);
    std::optional<std::string> email, password;
    // Checks run left to right and stop at the first failure, so email and password are
    // dereferenced only after givenNonEmpty has confirmed they hold values.
    if (!body || !readMember(*body, "email", email) || !readMember(*body, "password", password) ||
        !givenNonEmpty(email) || !givenNonEmpty(password) || !identity::CleanEmail(*email) ||
        !identity::CheckNewPassword(*password).ok()) {
      return server::WriteJSONError(w, 400, "email and password are required");
    }
    Result<identity::Identity> created =
        admin.CreateIdentity(r.ctx, auth::IdentityID(r.ctx), appID(params), *email, *password);
    if (!created.ok()) return writeAdminError(w, r, created.status());
    server::WriteJSON(w, 201, adminIdentityResponse(*created));
  };
}

server::Handle UpdateIdentityHandler(AdminManager& admin) {
  return [&admin](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    std::optional<nlohmann::json> body = server::DecodeJSONObject(r.body, kBodyLimit);
    std::optional<std::string> email;
    std::optional<bool> disabled;
    if (!body || !readMember(*body, "email", email) || !readMember(*body, "disabled", disabled)) {
      return server::WriteJSONError(w, 400, "invalid request body");
    }
    // A body with neither member, or with both set to null, changes nothing and is refused.
    if (!email && !disabled) return server::WriteJSONError(w, 400, "nothing to update");
    // Judged before the first write, so a refused address leaves the toggle unchanged too.
    if (email && !identity::CleanEmail(*email))
      return server::WriteJSONError(w, 400, "invalid request body");
    // Copied once so that both updates act for the same owner.
    const std::string owner = auth::IdentityID(r.ctx);
    // Two separate statements: when the second fails, the first stays applied.
    std::optional<identity::Identity> updated;
    if (email) {
      Result<identity::Identity> changed =
          admin.SetEmail(r.ctx, owner, appID(params), identityID(params), *email);
      if (!changed.ok()) return writeAdminError(w, r, changed.status());
      // When disabled is also given, this result is replaced by the later one, which reflects both
      // changes.
      updated = std::move(*changed);
    }
    if (disabled) {
      Result<identity::Identity> changed =
          admin.SetDisabled(r.ctx, owner, appID(params), identityID(params), *disabled);
      if (!changed.ok()) return writeAdminError(w, r, changed.status());
      updated = std::move(*changed);
    }
    // At least one branch above ran, since the earlier check refused a body with neither member,
    // so updated holds a value here.
    server::WriteJSON(w, 200, adminIdentityResponse(*updated));
  };
}

server::Handle DeleteIdentityHandler(AdminManager& admin) {
  return [&admin](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    Status s =
        admin.DeleteIdentity(r.ctx, auth::IdentityID(r.ctx), appID(params), identityID(params));
    if (!s.ok()) return writeAdminError(w, r, s);
    w.WriteHeader(204);
  };
}

server::Handle ResetPasswordHandler(AdminManager& admin) {
  return [&admin](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    std::optional<nlohmann::json> body = server::DecodeJSONObject(r.body, kBodyLimit);
    std::optional<std::string> password;
    // The same password rules as at creation apply, and any failure gets one message that does not
    // say which rule was broken.
    if (!body || !readMember(*body, "password", password) || !givenNonEmpty(password) ||
        !identity::CheckNewPassword(*password).ok()) {
      return server::WriteJSONError(w, 400, "password is required");
    }
    Status s = admin.ResetPassword(r.ctx, auth::IdentityID(r.ctx), appID(params),
                                   identityID(params), *password);
    if (!s.ok()) return writeAdminError(w, r, s);
    w.WriteHeader(204);
  };
}

server::Handle RevokeSessionsHandler(AdminManager& admin) {
  return [&admin](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    Status s =
        admin.RevokeSessions(r.ctx, auth::IdentityID(r.ctx), appID(params), identityID(params));
    if (!s.ok()) return writeAdminError(w, r, s);
    w.WriteHeader(204);
  };
}

}  // namespace velmo::console
