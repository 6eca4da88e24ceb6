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

// POST /api/v1/apps {"name"}: 201 with the app and its first API key in plaintext. A name that is
// blank or longer than kMaxNameLength characters is 400 ("name is required", "name must be at
// most 100 characters"); one the caller's other apps already have (any letter case) is 409 "app
// name already in use".
server::Handle CreateAppHandler(AppManager& apps);
// GET /api/v1/apps: 200 with every app of the caller, oldest first.
server::Handle ListAppsHandler(AppManager& apps);
// GET /api/v1/apps/:id: 200 with the app.
server::Handle GetAppHandler(AppManager& apps);
// PATCH /api/v1/apps/:id {"name","redirect_uris","webhook_url","client_type","require_pkce"}:
// changes only the members present (not null); an empty list or empty text clears. 200 with the
// app after the change. The name is judged as on creation.
server::Handle UpdateAppHandler(AppManager& apps);
// DELETE /api/v1/apps/:id: 204; the realm stays.
server::Handle DeleteAppHandler(AppManager& apps);

// GET /api/v1/realms: 200 with every realm of the caller, oldest first.
server::Handle ListRealmsHandler(RealmManager& realms);
// GET /api/v1/realms/:id: 200 with the realm.
server::Handle GetRealmHandler(RealmManager& realms);
// PATCH /api/v1/realms/:id {"name","registration_enabled"}: changes only the members present, as
// for apps; 200 with the realm after the change. A body that is not an object, or a member of the
// wrong type, is 400 "registration_enabled is required"; a blank or over-long name is refused as
// on app creation (realms of one owner may share a name).
server::Handle PatchRealmHandler(RealmManager& realms);
// DELETE /api/v1/realms/:id: 204; 409 while an app is in it.
server::Handle DeleteRealmHandler(RealmManager& realms);

// POST /api/v1/apps/:id/keys {"label"}: 201 with the key and its plaintext, shown only here.
server::Handle CreateKeyHandler(KeyManager& keys);
// GET /api/v1/apps/:id/keys: 200 with every key of the app, oldest first; never a hash or key.
server::Handle ListKeysHandler(KeyManager& keys);
// DELETE /api/v1/apps/:id/keys/:keyId: 204, also when the app holds no such key.
server::Handle RevokeKeyHandler(KeyManager& keys);

}  // namespace velmo::registry
