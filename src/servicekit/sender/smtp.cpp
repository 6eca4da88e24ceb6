#include <curl/curl.h>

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
constexpr long kTimeoutSeconds = 60;

// Servers on this machine may receive the password without TLS: it never crosses a network.
bool isLocalHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct upload {
  std::string_view data;
  size_t offset = 0;
};

size_t readUpload(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* u = static_cast<upload*>(userdata);
  size_t n = std::min(size * nitems, u->data.size() - u->offset);
  std::memcpy(buffer, u->data.data() + u->offset, n);
  u->offset += n;
  return n;
}

// Aborts the transfer once the caller's context is cancelled.
int checkCancelled(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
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
  smtpPlainText(std::string from, std::string host, int64_t port, std::string password,
                std::string user_agent)
      : from_(std::move(from)),
        host_(std::move(host)),
        port_(port),
        password_(std::move(password)),
        user_agent_(std::move(user_agent)) {}

  Status Send(const Context& ctx, std::string_view message,
              const std::vector<MessageProperty>& properties) override;

 private:
  // One SMTP session: connect, STARTTLS as offered or required, AUTH PLAIN, MAIL, RCPT, DATA.
  Status submit(const Context& ctx, const std::vector<std::string>& recipients,
                std::string_view data) const;

  const std::string from_;
  const std::string host_;
  const int64_t port_;
  const std::string password_;
  const std::string user_agent_;
};

Status smtpPlainText::Send(const Context& ctx, std::string_view message,
                           const std::vector<MessageProperty>& properties) {
  detail::messageParts parts;
  bool has_attachments = false;
  std::vector<std::string_view> attachment_values;
  for (const auto& p : properties) {
    if (p.Type == kRecipient) {
      parts.Recipients.push_back(p.Value);
    } else if (p.Type == kAttachment) {
      has_attachments = true;
      attachment_values.push_back(p.Value);
    }
  }
  if (parts.Recipients.empty()) return ErrNoRecipient;

  logs::Logger log = logs::FromContext(ctx).With({{"from", from_},
                                                  {"host", host_},
                                                  {"port", port_},
                                                  {"to", parts.Recipients},
                                                  {"has_attachments", has_attachments}});
  log.Debug("Sending message");

  // Addresses go into headers and SMTP commands, where a line break or an angle bracket would let
  // them add their own.
  bool safe = detail::addressSafe(from_);
  for (const auto& r : parts.Recipients) safe = safe && detail::addressSafe(r);
  for (std::string_view value : attachment_values) {
    size_t colon = value.find(':');
    // Without a ':' there is no name and no content: nothing that could be attached.
    if (colon == std::string_view::npos) {
      log.Error("Error decoding string", {{"error", "attachment has no file name separator"}});
      continue;
    }
    std::string_view name = value.substr(0, colon);
    std::string_view content = value.substr(colon + 1);
    safe = safe && detail::fileNameSafe(name);
    std::optional<std::string> decoded = Base64Decode(content);
    if (!decoded) {
      log.Error("Error decoding string", {{"error", "illegal base64 data"}});
      continue;
    }
    parts.Attachments.push_back({std::string(name), std::string(content), std::move(*decoded)});
  }
  if (!safe) {
    Status s = ErrHeaderValue;
    log.Error("Failed sending email", {logs::Err(s)});
    return s;
  }

  parts.From = from_;
  parts.UserAgent = user_agent_;
  for (const auto& p : properties) {
    if (p.Type == kSubject) {
      parts.Subject = p.Value;
      break;
    }
  }
  parts.Text = message;
  parts.MixedBoundary = detail::newBoundary();
  parts.AlternativeBoundary = detail::newBoundary();
  parts.Date = SystemClock().Now();
  std::string data = detail::toCRLF(detail::buildMessage(parts));

  log.Debug("Sending");
  if (Status s = submit(ctx, parts.Recipients, data); !s.ok()) {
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
  std::string host = host_;
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  std::string url = "smtp://" + host + ":" + std::to_string(port_);

  curl_slist* list = nullptr;
  for (const auto& r : recipients) {
    curl_slist* next = curl_slist_append(list, r.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Status::WithText(ErrSubmit, "smtp: out of memory");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, slistDeleter> rcpt(list);

  upload body{data};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

  // STARTTLS whenever the server offers it. The password leaves this machine only inside TLS:
  // towards another host a server without STARTTLS fails the submission before AUTH is sent.
  const bool authenticate = !password_.empty();
  const bool require_tls = authenticate && !isLocalHost(host_);
  curl_easy_setopt(c, CURLOPT_USE_SSL, require_tls ? static_cast<long>(CURLUSESSL_ALL)
                                                   : static_cast<long>(CURLUSESSL_TRY));
  if (authenticate) {
    curl_easy_setopt(c, CURLOPT_USERNAME, from_.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password_.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }

  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from_.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &body);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkCancelled);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return OkStatus();
  std::string text = "smtp: ";
  text += errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  return Status::WithText(ErrSubmit, std::move(text));
}

}  // namespace

std::unique_ptr<Sender> NewSMTPPlainText(std::string from, std::string host, int64_t port,
                                         std::string password, std::string user_agent) {
  initCurlOnce();
  return std::make_unique<smtpPlainText>(std::move(from), std::move(host), port,
                                         std::move(password), std::move(user_agent));
}

}  // namespace velmo::sender
