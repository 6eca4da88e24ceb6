#include "server/identity_endpoint_adapters.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace velmo::server_main {
namespace {

void emitForIdentity(const Context& ctx, webhook::Service& webhooks, std::string_view type,
                     std::string_view realm_id, nlohmann::json data) {
  webhook::Event event;
  event.Type = type;
  event.RealmID = realm_id;
  event.Data = std::move(data);
  emitEvent(ctx, webhooks, std::move(event));
}

}  // namespace

Status endSessionsAfterPasswordSet(const Context& ctx, const auth::SessionService& sessions,
                                   webhook::Service& webhooks, std::string_view realm_id,
                                   std::string_view identity_id, std::string_view reason) {
  if (Status s = sessions.RevokeAllForIdentity(ctx, std::string(identity_id)); !s.ok()) return s;
  emitForIdentity(ctx, webhooks, webhook::kIdentityPasswordChanged, realm_id,
                  {{"identity_id", identity_id}});
  emitForIdentity(ctx, webhooks, webhook::kSessionRevoked, realm_id,
                  {{"identity_id", identity_id}, {"reason", reason}});
  return OkStatus();
}

Status selfAccountEraser::EraseSelf(const Context& ctx, std::string_view identity_id,
                                    std::string_view current_password) {
  // A console account is addressed by its id alone; its realm comes from its own row.
  Result<identity::Identity> self = identities_.Get(ctx, identity_id);
  if (!self.ok()) return self.status();
  return identities_.EraseWithPassword(ctx, self->RealmID, identity_id, current_password).status();
}

Status appPasswordChanger::ChangePassword(const Context& ctx, std::string_view realm_id,
                                          std::string_view identity_id,
                                          std::string_view current_password,
                                          std::string_view new_password) {
  if (Status s =
          identities_.ChangePassword(ctx, realm_id, identity_id, current_password, new_password);
      !s.ok()) {
    return s;
  }
  return endSessionsAfterPasswordSet(ctx, sessions_, webhooks_, realm_id, identity_id,
                                     "password_change");
}

Status appIdentityEraser::EraseUser(const Context& ctx, std::string_view realm_id,
                                    std::string_view identity_id,
                                    std::string_view current_password) {
  Result<std::string> email =
      identities_.EraseWithPassword(ctx, realm_id, identity_id, current_password);
  if (!email.ok()) return email.status();
  emitForIdentity(ctx, webhooks_, webhook::kIdentityDeleted, realm_id,
                  {{"identity_id", identity_id}, {"email", *email}});
  return OkStatus();
}

}  // namespace velmo::server_main
