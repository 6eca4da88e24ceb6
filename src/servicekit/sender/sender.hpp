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
// The SMTP exchange failed in a way that may pass on a later try (no connection, TLS, a 4xx
// reply, a timeout); the text carries the client's reason.
inline constexpr Error ErrSubmit{"smtp submission failed"};
// The server refused the message with a 5xx reply (sender, recipient, data or authentication):
// trying again will not help. The text carries the client's reason.
inline constexpr Error ErrRejected{"smtp server rejected the message"};

// The property types Send recognises; any other type is ignored.
inline constexpr std::string_view kRecipient = "recipient";    // one address per property
inline constexpr std::string_view kSubject = "subject";        // the first one counts
inline constexpr std::string_view kAttachment = "attachment";  // "<file name>:<standard base64>"

struct MessageProperty {
  std::string type;
  std::string value;
};

class Sender {
 public:
  virtual ~Sender() = default;
  // Builds the message around `message` and submits it. Fails with ErrNoRecipient (nothing
  // logged), ErrHeaderValue, ErrSubmit or ErrRejected. Logs on the context's request logger at
  // debug level with the addresses, never the message text or the password. Safe for concurrent
  // use.
  virtual Status Send(const Context& ctx, std::string_view message,
                      const std::vector<MessageProperty>& properties) = 0;
};

// How the connection to the mail server is protected.
enum class TLSMode {
  kStartTLS,  // plain connect, then STARTTLS, required: a server that does not offer it fails
  kImplicit,  // TLS from the first byte (smtps, usually port 465)
  kNone,      // no TLS at all
};

// SMTP_TLS was neither "starttls", "tls" nor "none".
inline constexpr Error ErrTLSMode{"SMTP_TLS must be starttls, tls or none"};

// The mode `text` names; empty text is the default for `host`: none for this machine
// (IsLocalHost), starttls for any other. Fails with ErrTLSMode.
Result<TLSMode> ParseTLSMode(std::string_view text, std::string_view host);
// "starttls", "tls" or "none".
std::string_view TLSModeText(TLSMode mode);
// "localhost", an address in 127.0.0.0/8 or "::1": traffic to it never crosses a network.
bool IsLocalHost(std::string_view host);

// Where and how the SMTP sender submits.
struct SMTPOptions {
  std::string from;  // envelope sender, From header and PLAIN user name
  std::string host;
  int64_t port = 0;
  std::string password;    // empty: no authentication at all
  std::string user_agent;  // the display name put in the User-Agent header
  TLSMode tls = TLSMode::kStartTLS;
  // A PEM file of the certificates that may sign the server's; empty: the system's store.
  std::string ca_file;
};

// The SMTP sender. With TLS the server's certificate is verified against the host name. A
// connection attempt gives up after 10 seconds and a whole submission after 60, so a stalled
// server cannot hold its caller indefinitely.
std::unique_ptr<Sender> NewSMTPPlainText(SMTPOptions options);

}  // namespace velmo::sender
