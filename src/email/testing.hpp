// Test doubles for code that sends mail: a mailer that sends nothing.
#pragma once

#include <string_view>

#include "email/email.hpp"

namespace velmo::email::testing {

// Sends nothing and succeeds.
class SilentMailer final : public Mailer {
 public:
  Status Send(const Context&, std::string_view, std::string_view, std::string_view) override {
    return OkStatus();
  }
};

}  // namespace velmo::email::testing
