/*
 * Implements Service by wrapping the Credentials password check in a Lockout attempt. It refuses
 * early when hashing is overloaded, reserves an attempt for the key, runs the check, then tells
 * the attempt how it ended. Every outcome other than success or overload becomes ErrUnauthorized,
 * with a metric and a log line that tell a locked key from other failures.
 */
#include "credentials/service.hpp"

#include "servicekit/logs/logger.hpp"
#include "servicekit/metrics/security.hpp"

namespace velmo::credentials {
namespace {

class service final : public Service {
 public:
  service(Credentials& creds, Lockout& lockout) : creds_(creds), lockout_(lockout) {}

  Result<std::string> AuthorizeCredentials(const Context& ctx, std::string_view realm_id,
                                           std::string_view email, std::string_view password,
                                           std::string_view client_address) override {
    // A full hashing queue refuses before the lockout's store is asked: under a flood the
    // refusal costs no database statement.
    if (creds_.Overloaded()) {
      metrics::LoginAttempts(metrics::kLoginOverloaded).Inc();
      return ErrOverloaded;
    }
    // ErrLockedOut is counted and logged as a lockout; any other refusal or store error lands in
    // the invalid branch.
    Result<Lockout::Attempt> attempt = lockout_.Begin(ctx, client_address, realm_id, email);
    if (!attempt) {
      if (Is(attempt, ErrLockedOut)) {
        metrics::LoginAttempts(metrics::kLoginLocked).Inc();
        logs::FromContext(ctx).Error("Locked out due to many password failures",
                                     {{"realm_id", realm_id}});
      } else {
        metrics::LoginAttempts(metrics::kLoginInvalid).Inc();
        logs::FromContext(ctx).Error("Credential check failed",
                                     {logs::Err(attempt.status()), {"realm_id", realm_id}});
      }
      // A locked key gets the same answer as a wrong password.
      return ErrUnauthorized;
    }
    // The check runs outside every lock; the attempt was counted when it was reserved.
    Result<std::string> id = creds_.Authenticate(ctx, realm_id, email, password);
    if (id.ok()) {
      attempt->Succeeded();
      metrics::LoginAttempts(metrics::kLoginSuccess).Inc();
      return id;
    }
    if (Is(id, ErrOverloaded)) {
      // Overload means the password was never looked at, so the reservation is released as
      // unchecked instead of being left to count as a failure.
      attempt->NotChecked();
      metrics::LoginAttempts(metrics::kLoginOverloaded).Inc();
      return ErrOverloaded;
    }
    // The attempt is dropped here unmarked, and an unmarked attempt counts as a failure when it
    // goes.
    metrics::LoginAttempts(metrics::kLoginInvalid).Inc();
    logs::FromContext(ctx).Error("Credential check failed",
                                 {logs::Err(id.status()), {"realm_id", realm_id}});
    return ErrUnauthorized;
  }

  // Both gates defer to creds_, so the service refuses exactly when the hashing queue would.
  bool Overloaded() const override { return creds_.Overloaded(); }
  Admission Admit() const override { return creds_.Admit(); }

 private:
  Credentials& creds_;
  Lockout& lockout_;
};

}  // namespace

std::unique_ptr<Service> NewService(Credentials& creds, Lockout& lockout) {
  return std::make_unique<service>(creds, lockout);
}

}  // namespace velmo::credentials
