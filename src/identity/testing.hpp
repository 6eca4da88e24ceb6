// Test doubles for the identity service's collaborators that a test does not look at: realms that
// are always open, and a notifier and event sink that accept everything and record nothing.
#pragma once

#include <string_view>

#include "identity/service.hpp"

namespace velmo::identity::testing {

// Every realm takes self-registrations.
class OpenRealms final : public Realms {
 public:
  Result<bool> RegistrationEnabled(const Context&, std::string_view) override { return true; }
};

// Sends nothing and succeeds.
class SilentNotifier final : public Notifier {
 public:
  Status SendVerification(const Context&, std::string_view, std::string_view,
                          std::string_view) override {
    return OkStatus();
  }
  void SendAccountExists(const Context&, std::string_view, std::string_view) override {}
};

// Emits nothing and succeeds.
class SilentEvents final : public Events {
 public:
  Status IdentityRegistered(const Context&, std::string_view, std::string_view,
                            std::string_view) override {
    return OkStatus();
  }
};

}  // namespace velmo::identity::testing
