// The identity service's notifier over the email service: registration mails name the realm's
// app, and a mail that fails never fails the registration.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "email/service.hpp"
#include "identity/service.hpp"
#include "registry/service.hpp"

namespace velmo::app {

// The name mails use for a realm's app: the name of its oldest app, or "your app" when the realm
// has none or the lookup fails.
std::string resolveAppName(const Context& ctx, registry::AppService& apps,
                           std::string_view realm_id);

// identity::Notifier that queues the verification mail and the account-exists advisory through
// the email service. A failure is logged at error level on the request logger; the verification
// mail's is also returned (the registration then fails), the advisory's goes no further. Safe for
// concurrent use.
class registrationNotifier final : public identity::Notifier {
 public:
  // Both must outlive the notifier; the mails name the realm's oldest app.
  registrationNotifier(registry::AppService& apps, email::Service& emails)
      : apps_(&apps), emails_(emails) {}
  // For one registration in a transaction: `emails` is bound to it and the mails name
  // `app_name`, resolved before it began.
  registrationNotifier(std::string app_name, email::Service& emails)
      : app_name_(std::move(app_name)), emails_(emails) {}

  Status SendVerification(const Context& ctx, std::string_view realm_id,
                          std::string_view identity_id, std::string_view email) override;
  void SendAccountExists(const Context& ctx, std::string_view realm_id,
                         std::string_view email) override;

 private:
  std::string appName(const Context& ctx, std::string_view realm_id) const;

  registry::AppService* apps_ = nullptr;
  std::string app_name_;
  email::Service& emails_;
};

}  // namespace velmo::app
