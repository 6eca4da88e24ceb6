// Package sender: outgoing email over SMTP. A caller hands over the message text and a few
// properties (recipients, subject, attachments); the sender wraps the text in a MIME message with
// a plain-text and an HTML alternative and submits it to the configured SMTP server, one
// connection per message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::sender {

// Send was given no "recipient" property; nothing was built or sent.
inline constexpr Error ErrNoRecipient{"need someone to send email to"};
// An address is empty or holds a control character, blank, angle bracket or comma, or an
// attachment name holds a line break or quote: it would break out of its header or SMTP
// command. Nothing was sent.
inline constexpr Error ErrHeaderValue{"email address or attachment name unusable in a header"};
// The SMTP exchange failed (connection, TLS, authentication, rejected sender, recipient or
// data); the text carries the client's reason.
inline constexpr Error ErrSubmit{"smtp submission failed"};

// The property types Send recognises; any other type is ignored.
inline constexpr std::string_view kRecipient = "recipient";    // one address per property
inline constexpr std::string_view kSubject = "subject";        // the first one counts
inline constexpr std::string_view kAttachment = "attachment";  // "<file name>:<standard base64>"

struct MessageProperty {
  std::string Type;
  std::string Value;
};

class Sender {
 public:
  virtual ~Sender() = default;
  // Builds the message around `message` and submits it. Fails with ErrNoRecipient (nothing
  // logged), ErrHeaderValue, or ErrSubmit. Logs on the context's request logger at debug level
  // with the addresses, never the message text or the password. Safe for concurrent use.
  virtual Status Send(const Context& ctx, std::string_view message,
                      const std::vector<MessageProperty>& properties) = 0;
};

// The SMTP sender for `from` (envelope sender, From header and PLAIN user name) at host:port.
// `user_agent` is the display name put in the User-Agent header. The connection is upgraded
// with STARTTLS whenever the server offers it, verifying its certificate against `host`. The
// password is only ever sent over TLS, or in clear to a server on this machine ("localhost",
// "127.0.0.1", "::1"); to any other server it requires STARTTLS, and an empty password means no
// authentication at all. A connection attempt gives up after 10 seconds and a whole submission
// after 60, so a stalled server cannot hold its caller indefinitely.
std::unique_ptr<Sender> NewSMTPPlainText(std::string from, std::string host, int64_t port,
                                         std::string password, std::string user_agent);

}  // namespace velmo::sender
