#include "server/mailers.hpp"

#include <vector>

#include "servicekit/logs/logger.hpp"

namespace velmo::server_main {
namespace {

bool isBase64URL(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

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
                              {{"to", to}, {"subject", subject}, {"body", redactTokens(body)}});
  return OkStatus();
}

std::string redactTokens(std::string_view text) {
  constexpr std::string_view kKey = "token=";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t found = text.find(kKey); found != std::string_view::npos;
       found = text.find(kKey, at)) {
    size_t value = found + kKey.size();
    size_t end = value;
    while (end < text.size() && isBase64URL(text[end])) ++end;
    out += text.substr(at, value - at);
    if (end > value) out += "[redacted]";
    at = end;
  }
  out += text.substr(at);
  return out;
}

}  // namespace velmo::server_main
