// The texts of the three messages the service sends. Lines are separated by "\n"; no body ends
// with a line break.
#pragma once

#include <string>
#include <string_view>

namespace velmo::email::detail {

struct message {
  std::string subject;
  std::string body;
};

// The host name shown in the sign-off line of every message.
inline constexpr std::string_view kSignOffHost = "velmo.dev";

message renderVerification(std::string_view app_name, std::string_view link);
message renderReset(std::string_view app_name, std::string_view link);
message renderAccountExists(std::string_view app_name);

}  // namespace velmo::email::detail
