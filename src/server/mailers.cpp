#include "server/mailers.hpp"

#include <vector>

#include "servicekit/logs/logger.hpp"

namespace velmo::server_main {

Status smtpMailer::Send(const Context& ctx, std::string_view to, std::string_view subject,
                        std::string_view body) {
  const std::vector<sender::MessageProperty> properties = {
      {std::string(sender::kRecipient), std::string(to)},
      {std::string(sender::kSubject), std::string(subject)},
  };
  return sender_.Send(ctx, body, properties);
}

Status logMailer::Send(const Context& ctx, std::string_view to, std::string_view subject,
                       std::string_view body) {
  logs::FromContext(ctx).Info("email (SMTP not configured; logging instead of sending)",
                              {{"to", to}, {"subject", subject}, {"body", body}});
  return OkStatus();
}

}  // namespace velmo::server_main
