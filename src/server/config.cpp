#include "server/config.hpp"

#include <cctype>

#include "servicekit/config/config.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::server_main {
namespace {

// Deployment defaults for a service running on the local host.
constexpr std::string_view kDefaultIssuer = "http://localhost:8080";
constexpr std::string_view kDefaultBaseURL = "http://localhost:8080";
constexpr std::string_view kDefaultSMTPFrom = "no-reply@localhost";

void declareFields(config::Fields& f, Config& c) {
  f.Section("Database", "database", [&](config::Fields& db) {
    db.Text("URL", c.Database.URL, {.env = "DATABASE_URL", .key = "url"});
  });
  f.Text("LogLevel", c.LogLevel, {.env = "LOG_LEVEL", .fallback = "trace"});
  f.Section("Http", "http", [&](config::Fields& http) {
    http.Text("Hostname", c.Http.Hostname,
              {.env = "SERVICE_HOSTNAME", .fallback = "", .key = "hostname"});
    http.Text("ListenAddress", c.Http.ListenAddress,
              {.env = "SERVICE_LISTEN_ADDRESS", .fallback = "localhost", .key = "listen_address"});
    // The empty default does not parse: the port must be given.
    http.Int("Port", c.Http.Port, {.env = "SERVICE_PORT", .fallback = "", .key = "port"});
  });
  f.Section("Auth", "auth", [&](config::Fields& a) {
    using auth::Duration;
    using auth::ParseDuration;
    a.Text("Issuer", c.Auth.Issuer, {.env = "TOKEN_ISSUER", .fallback = kDefaultIssuer});
    a.Text("ConsoleAudience", c.Auth.ConsoleAudience,
           {.env = "CONSOLE_AUDIENCE", .fallback = "console"});
    a.Value<Duration>("AccessExpiry", c.Auth.AccessExpiry,
                      {.env = "JWT_ACCESS_EXPIRY", .fallback = "5m"}, ParseDuration);
    a.Value<Duration>("RefreshTokenExpiry", c.Auth.RefreshTokenExpiry,
                      {.env = "REFRESH_TOKEN_EXPIRY", .fallback = "168h"}, ParseDuration);
    a.Value<Duration>("RefreshFamilyMaxAge", c.Auth.RefreshFamilyMaxAge,
                      {.env = "REFRESH_FAMILY_MAX_AGE", .fallback = "720h"}, ParseDuration);
    a.Value<Duration>("RefreshGraceWindow", c.Auth.RefreshGraceWindow,
                      {.env = "REFRESH_GRACE_WINDOW", .fallback = "10s"}, ParseDuration);
    a.Int("FailedLoginsLimit", c.Auth.FailedLoginsLimit,
          {.env = "FAILED_LOGINS_LIMIT", .fallback = "5"});
    a.Value<Duration>("FailedLoginsLockoutDuration", c.Auth.FailedLoginsLockoutDuration,
                      {.env = "FAILED_LOGINS_LOCKOUT_DURATION", .fallback = "10m"}, ParseDuration);
  });
  f.Text("BaseURL", c.BaseURL, {.env = "BASE_URL", .fallback = kDefaultBaseURL});
  f.Text("TokenPrivateKey", c.TokenPrivateKey, {.env = "TOKEN_PRIVATE_KEY"});
  f.Text("WebhookPrivateKey", c.WebhookPrivateKey, {.env = "WEBHOOK_PRIVATE_KEY"});
  f.Text("KeyEncryptionKey", c.KeyEncryptionKey, {.env = "KEY_ENCRYPTION_KEY"});
  f.Value<auth::Duration>("KeyPublishAhead", c.KeyPublishAhead,
                          {.env = "KEY_PUBLISH_AHEAD", .fallback = "1h"}, auth::ParseDuration);
  f.Value<auth::Duration>("KeyReloadInterval", c.KeyReloadInterval,
                          {.env = "KEY_RELOAD_INTERVAL", .fallback = "30s"}, auth::ParseDuration);
  f.Text("SMTPHost", c.SMTPHost, {.env = "SMTP_HOST"});
  f.Int("SMTPPort", c.SMTPPort, {.env = "SMTP_PORT", .fallback = "587"});
  f.Text("SMTPFrom", c.SMTPFrom, {.env = "SMTP_FROM", .fallback = kDefaultSMTPFrom});
  f.Text("SMTPPassword", c.SMTPPassword, {.env = "SMTP_PASSWORD"});
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// postgres://user:password@host:port/db?param=value&password=...
std::string redactURI(std::string_view url, size_t authority_start) {
  std::string out(url.substr(0, authority_start));
  const size_t query = url.find('?', authority_start);
  const std::string_view main = url.substr(
      authority_start, (query == std::string_view::npos ? url.size() : query) - authority_start);
  // The last "@" ends the user information, so that a stray "@" or "/" in a password cannot
  // leave part of it behind.
  const size_t at = main.rfind('@');
  if (at == std::string_view::npos) {
    out += main;
  } else {
    const std::string_view userinfo = main.substr(0, at);
    out += userinfo.substr(0, userinfo.find(':'));
    out += main.substr(at);
  }
  if (query == std::string_view::npos) return out;

  std::string kept;
  std::string_view params = url.substr(query + 1);
  while (true) {
    const size_t amp = params.find('&');
    const std::string_view param = params.substr(0, amp);
    const std::string_view key = param.substr(0, param.find('='));
    if (!param.empty() && lower(percentDecode(key)) != "password") {
      if (!kept.empty()) kept += '&';
      kept += param;
    }
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  if (!kept.empty()) {
    out += '?';
    out += kept;
  }
  return out;
}

// host=db user=app password='se cret' dbname=app
std::string redactKeywords(std::string_view dsn) {
  std::string out;
  size_t i = 0;
  const auto space = [&](size_t k) {
    return k < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[k])) != 0;
  };
  while (true) {
    while (space(i)) ++i;
    if (i >= dsn.size()) return out;
    const size_t start = i;
    while (i < dsn.size() && dsn[i] != '=' && !space(i)) ++i;
    const std::string_view key = dsn.substr(start, i - start);
    while (space(i)) ++i;
    if (key.empty() || i >= dsn.size() || dsn[i] != '=') return {};
    ++i;
    while (space(i)) ++i;
    if (i < dsn.size() && dsn[i] == '\'') {
      ++i;
      while (i < dsn.size() && dsn[i] != '\'') i += dsn[i] == '\\' ? 2 : 1;
      if (i >= dsn.size()) return {};
      ++i;
    } else {
      while (i < dsn.size() && !space(i)) i += dsn[i] == '\\' ? 2 : 1;
      if (i > dsn.size()) i = dsn.size();
    }
    if (lower(key) == "password") continue;
    if (!out.empty()) out += ' ';
    out += dsn.substr(start, i - start);
  }
}

}  // namespace

std::string redactDatabaseURL(std::string_view url) {
  for (const std::string_view scheme : {"postgres://", "postgresql://"}) {
    if (lower(url.substr(0, scheme.size())) == scheme) return redactURI(url, scheme.size());
  }
  return redactKeywords(url);
}

Result<Config> readConfig(std::string_view path) {
  Config cfg;
  config::Fields fields;
  declareFields(fields, cfg);
  if (Status st = config::Read(path, fields); !st.ok()) return st;
  return cfg;
}

std::optional<Config> newConfig(std::string_view path) {
  auto cfg = readConfig(path);
  if (!cfg.ok()) {
    logs::Process().Error(
        "Failed to read config",
        {logs::Err(cfg.status()), {"path", std::string(path)}, {"event", "config.read"}});
    return std::nullopt;
  }
  return std::move(*cfg);
}

nlohmann::ordered_json loggableConfig(const Config& cfg) {
  using nlohmann::ordered_json;
  ordered_json database = ordered_json::object();
  database["url"] = redactDatabaseURL(cfg.Database.URL);

  ordered_json http = ordered_json::object();
  http["Hostname"] = cfg.Http.Hostname;
  http["ListenAddress"] = cfg.Http.ListenAddress;
  http["Port"] = cfg.Http.Port;

  const auth::Config& a = cfg.Auth;
  ordered_json auth = ordered_json::object();
  auth["Issuer"] = a.Issuer;
  auth["ConsoleAudience"] = a.ConsoleAudience;
  auth["AccessExpiry"] = a.AccessExpiry.Nanoseconds();
  auth["RefreshTokenExpiry"] = a.RefreshTokenExpiry.Nanoseconds();
  auth["RefreshFamilyMaxAge"] = a.RefreshFamilyMaxAge.Nanoseconds();
  auth["RefreshGraceWindow"] = a.RefreshGraceWindow.Nanoseconds();
  auth["FailedLoginsLimit"] = a.FailedLoginsLimit;
  auth["FailedLoginsLockoutDuration"] = a.FailedLoginsLockoutDuration.Nanoseconds();

  // TokenPrivateKey, WebhookPrivateKey, KeyEncryptionKey and SMTPPassword are secrets and never
  // logged.
  ordered_json out = ordered_json::object();
  out["Database"] = std::move(database);
  out["LogLevel"] = cfg.LogLevel;
  out["Http"] = std::move(http);
  out["Auth"] = std::move(auth);
  out["BaseURL"] = cfg.BaseURL;
  out["SMTPHost"] = cfg.SMTPHost;
  out["SMTPPort"] = cfg.SMTPPort;
  out["SMTPFrom"] = cfg.SMTPFrom;
  out["KeyPublishAhead"] = cfg.KeyPublishAhead.Nanoseconds();
  out["KeyReloadInterval"] = cfg.KeyReloadInterval.Nanoseconds();
  return out;
}

}  // namespace velmo::server_main
