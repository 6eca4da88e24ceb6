// The console endpoints for apps and realms: HTTP in, HTTP out. Every route sits behind the
// console guard, and the owner of every operation is the identity the guard recorded in the
// request context; no owner is ever taken from the request. The handlers hold no state of their
// own; each service given must outlive the handle built over it.
#pragma once

#include <cstddef>

#include "registry/service.hpp"
#include "servicekit/server/http.hpp"

namespace velmo::registry {

// Request bodies are read through these limits; a longer body is answered like one that does
// not decode.
inline constexpr size_t kCreateAppBodyLimit = 1024;
inline constexpr size_t kUpdateAppBodyLimit = 4096;
inline constexpr size_t kPatchRealmBodyLimit = 1024;
inline constexpr size_t kCreateKeyBodyLimit = 1024;

// POST /api/v1/apps {"name"}: 201 with the app and its first API key in plaintext.
server::Handle CreateApp(AppManager& apps);
// GET /api/v1/apps: 200 with every app of the caller, oldest first.
server::Handle ListApps(AppManager& apps);
// GET /api/v1/apps/:id: 200 with the app.
server::Handle GetApp(AppManager& apps);
// PATCH /api/v1/apps/:id {"redirect_uris","webhook_url","client_type","require_pkce"}: changes
// only the members present (not null); an empty list or empty text clears. 200 with the app after
// the change.
server::Handle UpdateApp(AppManager& apps);
// DELETE /api/v1/apps/:id: 204; the realm stays.
server::Handle DeleteApp(AppManager& apps);

// GET /api/v1/realms: 200 with every realm of the caller, oldest first.
server::Handle ListRealms(RealmManager& realms);
// GET /api/v1/realms/:id: 200 with the realm.
server::Handle GetRealm(RealmManager& realms);
// PATCH /api/v1/realms/:id {"registration_enabled"}: changes only the members present, as for
// apps; 200 with the realm after the change. A body that is not an object, or a member of the
// wrong type, is 400 "registration_enabled is required".
server::Handle PatchRealm(RealmManager& realms);
// DELETE /api/v1/realms/:id: 204; 409 while an app is in it.
server::Handle DeleteRealm(RealmManager& realms);

// POST /api/v1/apps/:id/keys {"label"}: 201 with the key and its plaintext, shown only here.
server::Handle CreateKey(KeyManager& keys);
// GET /api/v1/apps/:id/keys: 200 with every key of the app, oldest first; never a hash or key.
server::Handle ListKeys(KeyManager& keys);
// DELETE /api/v1/apps/:id/keys/:keyId: 204, also when the app holds no such key.
server::Handle RevokeKey(KeyManager& keys);

}  // namespace velmo::registry
