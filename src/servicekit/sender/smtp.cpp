/*
 * Implements the SMTP sender on top of libcurl. Send reads the recipient, subject and attachment
 * properties. It refuses the whole message if any address or attachment name fails its check, then
 * builds the MIME text, converts it to CRLF and passes it to submit. submit runs one libcurl
 * session per message, with timeouts, certificate checks, optional AUTH PLAIN and cancellation
 * through the context. A libcurl failure is mapped to ErrRejected when the server's last reply was
 * 5xx and to ErrSubmit otherwise.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/sender/message.hpp"
#include "servicekit/sender/sender.hpp"

namespace velmo::sender {
namespace {

// A server that stops answering must not hold the request that sends the mail for ever.
constexpr long kConnectTimeoutSeconds = 10;
// The limit covers the whole session, including connecting, TLS, authentication and upload.
constexpr long kTimeoutSeconds = 60;

// curl_global_init must run once before any easy handle is created. The once_flag keeps it to a
// single call however many senders are made, and from any thread.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct upload {
  std::string_view data;
  size_t offset = 0;
};

// Copies at most the buffer's capacity from the current offset and advances it. Returning 0 at the
// end of the data tells libcurl the upload is complete; for example, 100 bytes with a 64-byte
// buffer go as 64, then 36, then 0.
size_t readUpload(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* u = static_cast<upload*>(userdata);
  size_t n = std::min(size * nitems, u->data.size() - u->offset);
  std::memcpy(buffer, u->data.data() + u->offset, n);
  u->offset += n;
  return n;
}

// Aborts the transfer once the caller's context is cancelled.
int checkCancelled(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort the transfer with an error. That error then reaches
  // ErrSubmit or ErrRejected like any other failure.
  return static_cast<const Context*>(clientp)->Cancelled() ? 1 : 0;
}

struct curlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class smtpPlainText final : public Sender {
 public:
  explicit smtpPlainText(SMTPOptions options) : o_(std::move(options)) {}

  Status Send(const Context& ctx, std::string_view message,
              const std::vector<MessageProperty>& properties) override;

 private:
  // One SMTP session: connect (with TLS or STARTTLS as configured), AUTH PLAIN, MAIL, RCPT, DATA.
  Status submit(const Context& ctx, const std::vector<std::string>& recipients,
                std::string_view data) const;

  // Only read after construction, so concurrent Send calls share the options without writing them.
  const SMTPOptions o_;
};

Status smtpPlainText::Send(const Context& ctx, std::string_view message,
                           const std::vector<MessageProperty>& properties) {
  detail::messageParts parts;
  // Set when any attachment property is present, even one that is later skipped for a missing
  // separator or bad base64. It feeds only the log.
  bool has_attachments = false;
  std::vector<std::string_view> attachment_values;
  for (const auto& p : properties) {
    if (p.type == kRecipient) {
      parts.recipients.push_back(p.value);
    } else if (p.type == kAttachment) {
      has_attachments = true;
      attachment_values.push_back(p.value);
    }
  }
  // This returns before the logger is built, so a missing recipient logs nothing.
  if (parts.recipients.empty()) return ErrNoRecipient;

  logs::Logger log = logs::FromContext(ctx).With({{"from", o_.from},
                                                  {"host", o_.host},
                                                  {"port", o_.port},
                                                  {"to", parts.recipients},
                                                  {"has_attachments", has_attachments}});
  log.Debug("Sending message");

  // Addresses go into headers and SMTP commands, where a line break or an angle bracket would let
  // them add their own.
  bool safe = detail::addressSafe(o_.from);
  // Once one check fails, the later checks are skipped, but the loop still walks every recipient.
  for (const auto& r : parts.recipients) safe = safe && detail::addressSafe(r);
  for (std::string_view value : attachment_values) {
    size_t colon = value.find(':');
    // Without a ':' there is no name and no content: nothing that could be attached.
    if (colon == std::string_view::npos) {
      log.Error("Error decoding string", {{"error", "attachment has no file name separator"}});
      continue;
    }
    std::string_view name = value.substr(0, colon);
    std::string_view content = value.substr(colon + 1);
    // The name is checked before the content is decoded. An unusable name therefore refuses the
    // whole message even when its content would fail to decode and be skipped.
    safe = safe && detail::fileNameSafe(name);
    std::optional<std::string> decoded = Base64Decode(content);
    if (!decoded) {
      log.Error("Error decoding string", {{"error", "illegal base64 data"}});
      continue;
    }
    // Keeps the base64 text as received for the body and the decoded bytes only for sniffing the
    // type.
    parts.attachments.push_back({std::string(name), std::string(content), std::move(*decoded)});
  }
  if (!safe) {
    Status s = ErrHeaderValue;
    log.Error("Failed sending email", {logs::Err(s)});
    return s;
  }

  parts.from = o_.from;
  parts.user_agent = o_.user_agent;
  for (const auto& p : properties) {
    // Only the first subject property is used; a message with none gets an empty Subject header.
    if (p.type == kSubject) {
      parts.subject = p.value;
      break;
    }
  }
  parts.text = message;
  parts.mixed_boundary = detail::newBoundary();
  parts.alternative_boundary = detail::newBoundary();
  parts.date = SystemClock().Now();
  // toCRLF runs over the finished message, so "Line one\nLine two" in both parts, and the "<br>\n"
  // of the HTML part, go out with "\r\n".
  std::string data = detail::toCRLF(detail::buildMessage(parts));

  log.Debug("Sending");
  if (Status s = submit(ctx, parts.recipients, data); !s.ok()) {
    log.Error("Failed sending email", {logs::Err(s)});
    return s;
  }
  log.Debug("Sent email");
  return OkStatus();
}

Status smtpPlainText::submit(const Context& ctx, const std::vector<std::string>& recipients,
                             std::string_view data) const {
  std::unique_ptr<CURL, curlDeleter> curl(curl_easy_init());
  if (!curl) return Status::WithText(ErrSubmit, "smtp: cannot create client");
  CURL* c = curl.get();

  // A literal IPv6 address needs brackets in the URL.
  std::string host = o_.host;
  // For example, "::1" becomes "[::1]"; a host that already starts with '[' is kept as it is.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  const char* scheme = o_.tls == TLSMode::kImplicit ? "smtps://" : "smtp://";
  // The port comes from the options unchanged; implicit TLS alone selects the smtps scheme.
  std::string url = scheme + host + ":" + std::to_string(o_.port);

  curl_slist* list = nullptr;
  for (const auto& r : recipients) {
    curl_slist* next = curl_slist_append(list, r.c_str());
    // If an append fails, the list built so far is freed here, because the owning pointer does not
    // exist yet.
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Status::WithText(ErrSubmit, "smtp: out of memory");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, slistDeleter> rcpt(list);

  // The body and errbuf live in this frame, and libcurl uses them only during curl_easy_perform
  // below.
  upload body{data};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Stops libcurl from using signals for its timeouts, which it needs when Send runs on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Restricts the handle to the smtp and smtps protocols.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // A value of 2 makes libcurl require that the certificate matches the host name, on top of the
  // chain check above.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

  if (!o_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o_.ca_file.c_str());

  // Required, not opportunistic: a network attacker who strips STARTTLS from the greeting must
  // fail the submission rather than read the reset links it carries.
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   o_.tls == TLSMode::kNone ? static_cast<long>(CURLUSESSL_NONE)
                                            : static_cast<long>(CURLUSESSL_ALL));
  // An empty password skips AUTH entirely. The sender address is used as the user name otherwise.
  const bool authenticate = !o_.password.empty();
  if (authenticate) {
    curl_easy_setopt(c, CURLOPT_USERNAME, o_.from.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, o_.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }

  curl_easy_setopt(c, CURLOPT_MAIL_FROM, o_.from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &body);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
  // The transfer-info callback runs only when progress reporting is turned on, so this setting is
  // what lets cancellation be checked.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkCancelled);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return OkStatus();
  std::string text = "smtp: ";
  // errbuf usually carries libcurl's more specific message; the generic text for the code is used
  // when it is empty.
  text += errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  long reply = 0;
  // This is the last reply code the server sent. It stays 0 when no reply arrived, as after a
  // failed connect, which then maps to ErrSubmit.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
  // A 5xx reply is the server's final word on this message; anything else may pass later.
  if (reply >= 500 && reply <= 599) return Status::WithText(ErrRejected, std::move(text));
  return Status::WithText(ErrSubmit, std::move(text));
}

}  // namespace

bool IsLocalHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr v4{};
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

Result<TLSMode> ParseTLSMode(std::string_view text, std::string_view host) {
  if (text.empty()) return IsLocalHost(host) ? TLSMode::kNone : TLSMode::kStartTLS;
  if (text == "starttls") return TLSMode::kStartTLS;
  if (text == "tls") return TLSMode::kImplicit;
  if (text == "none") return TLSMode::kNone;
  return ErrTLSMode;
}

std::string_view TLSModeText(TLSMode mode) {
  switch (mode) {
    case TLSMode::kStartTLS:
      return "starttls";
    case TLSMode::kImplicit:
      return "tls";
    case TLSMode::kNone:
      return "none";
  }
  // Reached only for a value outside the three named modes.
  return "starttls";
}

std::unique_ptr<Sender> NewSMTPPlainText(SMTPOptions options) {
  // Global libcurl setup is done here, before any handle can be created by a Send call.
  initCurlOnce();
  return std::make_unique<smtpPlainText>(std::move(options));
}

}  // namespace velmo::sender
