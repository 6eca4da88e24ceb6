/*
 * Turns console HTTP requests into calls on the app, realm and key services, and turns their
 * results into JSON answers. Each handler decodes the body under its size limit, takes the owner
 * from the identity recorded in the request context and the record id from the path, and calls the
 * service once. It then either writes the record through a fixed-order response builder or maps
 * the service's error through one of three mappers. The mappers compare with Is, so wrapped errors
 * still match, and all share one helper for the name rules.
 */
#include "registry/handlers.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/guard_context.hpp"
#include "base/encoding.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::registry {
namespace {

using ojson = nlohmann::ordered_json;

// The name rules answer alike wherever a name is given.
bool writeNameError(server::ResponseWriter& w, const Status& s) {
  // Both 400 cases answer with the error's own text, so the client sees the message the service
  // defines. A name already in use gets 409 instead.
  for (const Error* e : {&ErrNameRequired, &ErrNameTooLong}) {
    if (Is(s, *e)) {
      server::WriteJSONError(w, 400, e->text);
      return true;
    }
  }
  if (Is(s, ErrNameTaken)) {
    server::WriteJSONError(w, 409, ErrNameTaken.text);
    return true;
  }
  // False leaves the answer to the caller's own mapping. Callers try this after their not-found
  // check and before their catch-all 500.
  return false;
}

void writeAppError(server::ResponseWriter& w, const Status& s) {
  // Not-found is checked first and answered with fixed text. A bad webhook URL gets the generic
  // body text rather than its own. Anything unmatched becomes a 500 with no detail and no log
  // entry.
  if (Is(s, ErrNotFound)) return server::WriteJSONError(w, 404, "app not found");
  if (writeNameError(w, s)) return;
  if (Is(s, ErrInvalidRedirectURI))
    return server::WriteJSONError(w, 400, ErrInvalidRedirectURI.text);
  if (Is(s, ErrInvalidWebhookURL)) return server::WriteJSONError(w, 400, "invalid request body");
  if (Is(s, ErrInvalidClientType)) return server::WriteJSONError(w, 400, ErrInvalidClientType.text);
  server::WriteJSONError(w, 500, "internal error");
}

void writeRealmError(server::ResponseWriter& w, const Status& s) {
  // Same order as writeAppError with realm wording; a realm that still holds apps answers 409.
  if (Is(s, ErrNotFound)) return server::WriteJSONError(w, 404, "realm not found");
  if (writeNameError(w, s)) return;
  if (Is(s, ErrRealmNotEmpty)) return server::WriteJSONError(w, 409, "realm still has apps");
  server::WriteJSONError(w, 500, "internal error");
}

// The key routes have no name rules, so writeNameError is not consulted; a missing or foreign app
// is reported with the app wording.
void writeKeyError(server::ResponseWriter& w, const Status& s) {
  if (Is(s, ErrLabelRequired)) return server::WriteJSONError(w, 400, "label is required");
  if (Is(s, ErrKeyLimitReached)) return server::WriteJSONError(w, 409, "api key limit reached");
  if (Is(s, ErrNotFound)) return server::WriteJSONError(w, 404, "app not found");
  server::WriteJSONError(w, 500, "internal error");
}

// The member `name` of `object`: nullptr when absent or null.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  // A JSON null counts as absent, so a client can send null to leave a member unchanged. On a
  // value that is not an object, find returns end, so a top-level null body yields no members.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Only the members present (and not null) go into the patch; the others keep their value.
std::optional<AppPatch> decodeUpdateApp(std::string_view body) {
  // An oversized or malformed body comes back as nullopt and ends as a 400 in the handler.
  std::optional<nlohmann::json> v = server::DecodeJSONObject(body, kUpdateAppBodyLimit);
  if (!v) return std::nullopt;
  AppPatch p;
  if (const nlohmann::json* name = member(*v, "name")) {
    if (!name->is_string()) return std::nullopt;
    p.name = name->get<std::string>();
  }
  if (const nlohmann::json* uris = member(*v, "redirect_uris")) {
    // A member of the wrong type refuses the whole body rather than being skipped, so no partial
    // patch reaches the service.
    if (!uris->is_array()) return std::nullopt;
    // The optional is engaged even for an empty array, so [] reaches the service as a present,
    // empty list, unlike an absent member.
    p.redirect_uris.emplace();
    for (const nlohmann::json& uri : *uris) {
      if (!uri.is_string()) return std::nullopt;
      p.redirect_uris->push_back(uri.get<std::string>());
    }
  }
  if (const nlohmann::json* url = member(*v, "webhook_url")) {
    if (!url->is_string()) return std::nullopt;
    p.webhook_url = url->get<std::string>();
  }
  if (const nlohmann::json* type = member(*v, "client_type")) {
    if (!type->is_string()) return std::nullopt;
    p.client_type = type->get<std::string>();
  }
  if (const nlohmann::json* pkce = member(*v, "require_pkce")) {
    if (!pkce->is_boolean()) return std::nullopt;
    p.require_pkce = pkce->get<bool>();
  }
  return p;
}

// As decodeUpdateApp.
std::optional<RealmPatch> decodePatchRealm(std::string_view body) {
  std::optional<nlohmann::json> v = server::DecodeJSONObject(body, kPatchRealmBodyLimit);
  if (!v) return std::nullopt;
  RealmPatch p;
  if (const nlohmann::json* name = member(*v, "name")) {
    if (!name->is_string()) return std::nullopt;
    p.name = name->get<std::string>();
  }
  if (const nlohmann::json* enabled = member(*v, "registration_enabled")) {
    if (!enabled->is_boolean()) return std::nullopt;
    p.registration_enabled = enabled->get<bool>();
  }
  return p;
}

// appResponse: neither the owner nor the creation time is ever sent.
ojson appResponse(const App& app) {
  // ordered_json keeps insertion order, so the member order of the answer is the order written
  // here; the handler tests compare bodies as exact text.
  ojson uris = ojson::array();
  for (const std::string& uri : app.redirect_uris) uris.push_back(uri);
  return ojson{
      {"id", app.id},
      {"realm_id", app.realm_id},
      {"name", app.name},
      {"redirect_uris", std::move(uris)},
      {"webhook_url", app.webhook_url},
      {"client_type", app.client_type},
      {"require_pkce", app.require_pkce},
  };
}

ojson realmResponse(const Realm& realm) {
  return ojson{
      {"id", realm.id},
      {"name", realm.name},
      {"registration_enabled", realm.registration_enabled},
      {"app_count", realm.app_count},
      {"created_at", FormatRFC3339Nano(realm.created_at)},
  };
}

// apiKeyResponse: neither the hash nor the plaintext.
ojson apiKeyResponse(const APIKey& key) {
  return ojson{
      {"id", key.id},
      {"label", key.label},
      {"created_at", FormatRFC3339Nano(key.created_at)},
  };
}

template <typename T, typename F>
ojson arrayOf(const std::vector<T>& items, F response) {
  // An empty vector gives [] rather than null.
  ojson out = ojson::array();
  for (const T& item : items) out.push_back(response(item));
  return out;
}

std::string pathID(const server::Params& params) {
  return std::string(server::ParamByName(params, "id"));
}

}  // namespace

server::Handle CreateAppHandler(AppManager& apps) {
  return [&apps](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::optional<nlohmann::json> v = server::DecodeJSONObject(r.body, kCreateAppBodyLimit);
    // A body that failed to decode has no name to read, so it falls into the same 400 as a
    // missing, non-string or empty name. Only the empty string is refused here; a name of spaces
    // reaches the service unchanged.
    const nlohmann::json* name = v ? member(*v, "name") : nullptr;
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      return server::WriteJSONError(w, 400, "name is required");
    }
    Result<CreatedApp> created =
        apps.CreateApp(r.ctx, auth::IdentityID(r.ctx), name->get_ref<const std::string&>());
    if (!created.ok()) {
      // Name-rule failures are answered without logging. Other failures are logged with the
      // service's status before a generic 500.
      if (writeNameError(w, created.status())) return;
      logs::FromContext(r.ctx).Error("Failed to create app", {logs::Err(created.status())});
      return server::WriteJSONError(w, 500, "failed to create app");
    }
    ojson body = appResponse(created->app);
    // Added after the app members, so the plaintext key is the last member of the answer.
    body["api_key"] = created->api_key;
    server::WriteJSON(w, 201, body);
  };
}

server::Handle ListAppsHandler(AppManager& apps) {
  return [&apps](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    Result<std::vector<App>> list = apps.ListApps(r.ctx, auth::IdentityID(r.ctx));
    if (!list.ok()) {
      logs::FromContext(r.ctx).Error("Failed to list apps", {logs::Err(list.status())});
      return server::WriteJSONError(w, 500, "failed to list apps");
    }
    server::WriteJSON(w, 200, arrayOf(*list, appResponse));
  };
}

server::Handle GetAppHandler(AppManager& apps) {
  return [&apps](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    Result<App> app = apps.GetApp(r.ctx, auth::IdentityID(r.ctx), pathID(params));
    if (!app.ok()) return writeAppError(w, app.status());
    server::WriteJSON(w, 200, appResponse(*app));
  };
}

server::Handle UpdateAppHandler(AppManager& apps) {
  return [&apps](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    // The body is judged before ownership, so a bad body never reveals whether the app exists.
    std::optional<AppPatch> p = decodeUpdateApp(r.body);
    if (!p) return server::WriteJSONError(w, 400, "invalid request body");
    Result<App> app = apps.UpdateApp(r.ctx, auth::IdentityID(r.ctx), pathID(params), *p);
    if (!app.ok()) return writeAppError(w, app.status());
    server::WriteJSON(w, 200, appResponse(*app));
  };
}

server::Handle DeleteAppHandler(AppManager& apps) {
  return [&apps](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    if (Status s = apps.DeleteApp(r.ctx, auth::IdentityID(r.ctx), pathID(params)); !s.ok()) {
      return writeAppError(w, s);
    }
    w.WriteHeader(204);
  };
}

server::Handle ListRealmsHandler(RealmManager& realms) {
  return [&realms](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    Result<std::vector<Realm>> list = realms.ListRealms(r.ctx, auth::IdentityID(r.ctx));
    // Unlike the app listing, a realm listing failure is not logged.
    if (!list.ok()) return server::WriteJSONError(w, 500, "failed to list realms");
    server::WriteJSON(w, 200, arrayOf(*list, realmResponse));
  };
}

server::Handle GetRealmHandler(RealmManager& realms) {
  return [&realms](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    Result<Realm> realm = realms.GetRealm(r.ctx, auth::IdentityID(r.ctx), pathID(params));
    if (!realm.ok()) return writeRealmError(w, realm.status());
    server::WriteJSON(w, 200, realmResponse(*realm));
  };
}

server::Handle PatchRealmHandler(RealmManager& realms) {
  return [&realms](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    std::optional<RealmPatch> p = decodePatchRealm(r.body);
    // Every decode failure, including a wrong member type or an oversized body, is answered with
    // this one text.
    if (!p) return server::WriteJSONError(w, 400, "registration_enabled is required");
    Result<Realm> realm = realms.UpdateRealm(r.ctx, auth::IdentityID(r.ctx), pathID(params), *p);
    if (!realm.ok()) return writeRealmError(w, realm.status());
    server::WriteJSON(w, 200, realmResponse(*realm));
  };
}

server::Handle DeleteRealmHandler(RealmManager& realms) {
  return [&realms](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    if (Status s = realms.DeleteRealm(r.ctx, auth::IdentityID(r.ctx), pathID(params)); !s.ok()) {
      return writeRealmError(w, s);
    }
    w.WriteHeader(204);
  };
}

server::Handle CreateKeyHandler(KeyManager& keys) {
  return [&keys](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    std::optional<nlohmann::json> v = server::DecodeJSONObject(r.body, kCreateKeyBodyLimit);
    if (!v) return server::WriteJSONError(w, 400, "invalid request body");
    // An absent label reaches the service as empty text, which it refuses.
    std::string label;
    // A null label is treated like an absent one and stays empty; any other non-string is refused
    // before the service is called.
    if (const nlohmann::json* l = member(*v, "label")) {
      if (!l->is_string()) return server::WriteJSONError(w, 400, "invalid request body");
      label = l->get<std::string>();
    }
    // The label is passed untrimmed; any cleaning is the service's.
    Result<CreatedKey> created =
        keys.CreateKey(r.ctx, auth::IdentityID(r.ctx), pathID(params), label);
    if (!created.ok()) return writeKeyError(w, created.status());
    ojson body = apiKeyResponse(created->key);
    body["api_key"] = created->api_key;
    server::WriteJSON(w, 201, body);
  };
}

server::Handle ListKeysHandler(KeyManager& keys) {
  return [&keys](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    Result<std::vector<APIKey>> list =
        keys.ListKeys(r.ctx, auth::IdentityID(r.ctx), pathID(params));
    if (!list.ok()) return writeKeyError(w, list.status());
    server::WriteJSON(w, 200, arrayOf(*list, apiKeyResponse));
  };
}

server::Handle RevokeKeyHandler(KeyManager& keys) {
  return [&keys](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    // The app id comes from the id path parameter and the key id from keyId; both go to the
    // service unchanged.
    if (Status s = keys.RevokeKey(r.ctx, auth::IdentityID(r.ctx), pathID(params),
                                  server::ParamByName(params, "keyId"));
        !s.ok()) {
      return writeKeyError(w, s);
    }
    w.WriteHeader(204);
  };
}

}  // namespace velmo::registry
