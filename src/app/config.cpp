#include "app/config.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "servicekit/config/integer.hpp"
#include "servicekit/config/reader.hpp"
#include "servicekit/db/conninfo.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/sender/sender.hpp"

namespace velmo::app {
namespace {

// Deployment defaults for a service running on the local host.
constexpr std::string_view kDefaultIssuer = "http://localhost:8080";
constexpr std::string_view kDefaultBaseURL = "http://localhost:8080";
constexpr std::string_view kDefaultSMTPFrom = "no-reply@localhost";

void declareFields(config::Fields& f, Config& c) {
  f.Section("Database", "database", [&](config::Fields& db) {
    db.Text("URL", c.database.url, {.env = "DATABASE_URL", .key = "url"});
  });
  f.Text("LogLevel", c.log_level, {.env = "LOG_LEVEL", .fallback = "trace"});
  f.Section("Http", "http", [&](config::Fields& http) {
    http.Text("Hostname", c.http.hostname,
              {.env = "SERVICE_HOSTNAME", .fallback = "", .key = "hostname"});
    http.Text("ListenAddress", c.http.listen_address,
              {.env = "SERVICE_LISTEN_ADDRESS", .fallback = "localhost", .key = "listen_address"});
    // The empty default does not parse: the port must be given.
    http.Int("Port", c.http.port, {.env = "SERVICE_PORT", .fallback = "", .key = "port"});
  });
  f.Section("Auth", "auth", [&](config::Fields& a) {
    a.Text("Issuer", c.auth.issuer, {.env = "TOKEN_ISSUER", .fallback = kDefaultIssuer});
    a.Text("ConsoleAudience", c.auth.console_audience,
           {.env = "CONSOLE_AUDIENCE", .fallback = "console"});
    a.Period("AccessExpiry", c.auth.access_expiry, {.env = "JWT_ACCESS_EXPIRY", .fallback = "5m"});
    a.Period("RefreshTokenExpiry", c.auth.refresh_token_expiry,
             {.env = "REFRESH_TOKEN_EXPIRY", .fallback = "168h"});
    a.Period("RefreshFamilyMaxAge", c.auth.refresh_family_max_age,
             {.env = "REFRESH_FAMILY_MAX_AGE", .fallback = "720h"});
    a.Period("RefreshGraceWindow", c.auth.refresh_grace_window,
             {.env = "REFRESH_GRACE_WINDOW", .fallback = "10s"});
    a.Int("FailedLoginsLimit", c.auth.failed_logins_limit,
          {.env = "FAILED_LOGINS_LIMIT", .fallback = "5"});
    a.Period("FailedLoginsLockoutDuration", c.auth.failed_logins_lockout_duration,
             {.env = "FAILED_LOGINS_LOCKOUT_DURATION", .fallback = "10m"});
  });
  f.Text("BaseURL", c.base_url, {.env = "BASE_URL", .fallback = kDefaultBaseURL});
  f.Text("TokenPrivateKey", c.token_private_key, {.env = "TOKEN_PRIVATE_KEY"});
  f.Text("WebhookPrivateKey", c.webhook_private_key, {.env = "WEBHOOK_PRIVATE_KEY"});
  f.Text("KeyEncryptionKey", c.key_encryption_key, {.env = "KEY_ENCRYPTION_KEY"});
  f.Period("KeyPublishAhead", c.key_publish_ahead, {.env = "KEY_PUBLISH_AHEAD", .fallback = "1h"});
  f.Period("KeyReloadInterval", c.key_reload_interval,
           {.env = "KEY_RELOAD_INTERVAL", .fallback = "30s"});
  f.Text("SMTPHost", c.smtp_host, {.env = "SMTP_HOST"});
  f.Int("SMTPPort", c.smtp_port, {.env = "SMTP_PORT", .fallback = "587"});
  f.Text("SMTPFrom", c.smtp_from, {.env = "SMTP_FROM", .fallback = kDefaultSMTPFrom});
  f.Text("SMTPPassword", c.smtp_password, {.env = "SMTP_PASSWORD"});
  f.Text("SMTPTLS", c.smtp_tls, {.env = "SMTP_TLS"});
  f.Text("SMTPCAFile", c.smtp_ca_file, {.env = "SMTP_CA_FILE"});
  f.Int("WebhookConcurrency", c.webhook_concurrency,
        {.env = "WEBHOOK_CONCURRENCY", .fallback = "16"});
  f.Switch("WebhookAllowPrivateNetworks", c.webhook_allow_private_networks,
           {.env = "WEBHOOK_ALLOW_PRIVATE_NETWORKS", .fallback = "false"});
  f.Period("RetentionPeriod", c.retention_period, {.env = "RETENTION_PERIOD", .fallback = "168h"});
  f.Period("CleanupInterval", c.cleanup_interval, {.env = "CLEANUP_INTERVAL", .fallback = "5m"});
  f.Period("WebhookLease", c.webhook_lease, {.env = "WEBHOOK_LEASE", .fallback = "2m"});
  f.Section("Limits", "limits", [&](config::Fields& l) {
    l.Period("HTTPHeaderTimeout", c.limits.http_header_timeout,
             {.env = "HTTP_HEADER_TIMEOUT", .fallback = "10s"});
    l.Period("HTTPBodyTimeout", c.limits.http_body_timeout,
             {.env = "HTTP_BODY_TIMEOUT", .fallback = "30s"});
    l.Period("HTTPIdleTimeout", c.limits.http_idle_timeout,
             {.env = "HTTP_IDLE_TIMEOUT", .fallback = "75s"});
    l.Int("HTTPMaxConnections", c.limits.http_max_connections,
          {.env = "HTTP_MAX_CONNECTIONS", .fallback = "10000"});
    // 0 is a value of its own for these two (no check waits; no proxy is believed), so a 0
    // in a structured file stays 0 instead of taking the default.
    l.Int("PasswordQueueLimit", c.limits.password_queue_limit,
          {.env = "PASSWORD_QUEUE_LIMIT", .fallback = "64", .file_zero_is_value = true});
    l.Int("RateLimitPerIP", c.limits.rate_limit_per_ip,
          {.env = "RATE_LIMIT_PER_IP", .fallback = "20"});
    l.Int("MailPerAddressPerHour", c.limits.mail_per_address_per_hour,
          {.env = "MAIL_PER_ADDRESS_PER_HOUR", .fallback = "5"});
    l.Int("LockoutTableLimit", c.limits.lockout_table_limit,
          {.env = "LOCKOUT_TABLE_LIMIT", .fallback = "100000"});
    l.Int("TrustedProxyHops", c.limits.trusted_proxy_hops,
          {.env = "TRUSTED_PROXY_HOPS", .fallback = "1", .file_zero_is_value = true});
  });
}

// A whole-number setting and the values it takes. Below or above them a value would not mean
// what it says (a limit of 0 lets one request through, a negative count of proxies believes
// none), so start-up refuses it instead of quietly using something else.
struct intRange {
  std::string_view env;
  std::int64_t value;
  std::int64_t min;
  std::optional<std::int64_t> max;
};

// A length of time and the least it may be: zero, any positive length (1ns), or one millisecond
// for the timeouts, which are kept in milliseconds.
struct durationFloor {
  std::string_view env;
  const config::Duration& value;
  std::chrono::nanoseconds least;
};

Status checkRanges(const Config& c) {
  const intRange ints[] = {
      {"SERVICE_PORT", c.http.port, 0, 65535},
      {"FAILED_LOGINS_LIMIT", c.auth.failed_logins_limit, 1, std::nullopt},
      {"SMTP_PORT", c.smtp_port, 1, 65535},
      {"WEBHOOK_CONCURRENCY", c.webhook_concurrency, 1, 1024},
      {"HTTP_MAX_CONNECTIONS", c.limits.http_max_connections, 1, std::nullopt},
      // Each waiting check holds a worker thread, all started with the server: a larger queue
      // would start more threads than connections it could serve.
      {"PASSWORD_QUEUE_LIMIT", c.limits.password_queue_limit, 0, 10'000},
      {"RATE_LIMIT_PER_IP", c.limits.rate_limit_per_ip, 1, std::nullopt},
      {"MAIL_PER_ADDRESS_PER_HOUR", c.limits.mail_per_address_per_hour, 1, std::nullopt},
      {"TRUSTED_PROXY_HOPS", c.limits.trusted_proxy_hops, 0, std::nullopt},
  };
  for (const intRange& r : ints) {
    if (r.max && (r.value < r.min || r.value > *r.max)) {
      return Status::Message(std::string(r.env) + " must be between " + std::to_string(r.min) +
                             " and " + std::to_string(*r.max));
    }
    if (r.value < r.min) {
      return Status::Message(std::string(r.env) + " must be at least " + std::to_string(r.min));
    }
  }
  // Empty text from the environment stays empty: tokens with an empty issuer or audience and
  // links without an address would follow.
  const std::pair<std::string_view, const std::string&> texts[] = {
      {"TOKEN_ISSUER", c.auth.issuer},
      {"CONSOLE_AUDIENCE", c.auth.console_audience},
      {"BASE_URL", c.base_url},
  };
  for (const auto& [env, value] : texts) {
    if (value.empty()) return Status::Message(std::string(env) + " must not be empty");
  }
  // A zero interval would make the clean-up or the key reload spin, a zero timeout would close
  // every connection at once, and a zero lockout would lock nothing; a zero retention would
  // delete what was only just finished.
  constexpr std::chrono::nanoseconds kZero{0};
  constexpr std::chrono::nanoseconds kPositive{1};
  constexpr std::chrono::nanoseconds kMillisecond = std::chrono::milliseconds(1);
  const durationFloor durations[] = {
      {"JWT_ACCESS_EXPIRY", c.auth.access_expiry, kPositive},
      {"REFRESH_TOKEN_EXPIRY", c.auth.refresh_token_expiry, kPositive},
      {"REFRESH_FAMILY_MAX_AGE", c.auth.refresh_family_max_age, kPositive},
      {"REFRESH_GRACE_WINDOW", c.auth.refresh_grace_window, kZero},
      {"FAILED_LOGINS_LOCKOUT_DURATION", c.auth.failed_logins_lockout_duration, kPositive},
      {"KEY_PUBLISH_AHEAD", c.key_publish_ahead, kZero},
      {"KEY_RELOAD_INTERVAL", c.key_reload_interval, kPositive},
      {"RETENTION_PERIOD", c.retention_period, kPositive},
      {"CLEANUP_INTERVAL", c.cleanup_interval, kPositive},
      {"HTTP_HEADER_TIMEOUT", c.limits.http_header_timeout, kMillisecond},
      {"HTTP_BODY_TIMEOUT", c.limits.http_body_timeout, kMillisecond},
      {"HTTP_IDLE_TIMEOUT", c.limits.http_idle_timeout, kMillisecond},
  };
  for (const durationFloor& d : durations) {
    if (d.value.value() >= d.least) continue;
    const std::string name(d.env);
    if (d.least == kZero) return Status::Message(name + " must not be negative");
    if (d.least == kPositive) return Status::Message(name + " must be positive");
    return Status::Message(name + " must be at least 1ms");
  }
  return OkStatus();
}

}  // namespace

Result<Config> readConfig(std::string_view path) {
  Config cfg;
  config::Fields fields;
  declareFields(fields, cfg);
  VELMO_RETURN_IF_ERROR(config::Read(path, fields));
  VELMO_ASSIGN_OR_RETURN(sender::TLSMode tls, sender::ParseTLSMode(cfg.smtp_tls, cfg.smtp_host));
  cfg.smtp_tls = sender::TLSModeText(tls);
  VELMO_RETURN_IF_ERROR(checkRanges(cfg));
  // The client address is read the same way by the lockout, the rate limits and the sessions,
  // all of which take it from the auth section. A list has fewer entries than this anyway.
  cfg.auth.trusted_proxy_hops =
      static_cast<int>(std::min<std::int64_t>(cfg.limits.trusted_proxy_hops, 1'000));
  // Otherwise every message would fail at its first send, long after start-up, and be retried
  // for a day.
  if (!cfg.smtp_host.empty() && !cfg.smtp_ca_file.empty() &&
      ::access(cfg.smtp_ca_file.c_str(), R_OK) != 0) {
    return Status::Message("SMTP_CA_FILE cannot be read: " + cfg.smtp_ca_file + ": " +
                           std::strerror(errno));
  }
  // A lease shorter than one post could end while the post is still in flight.
  if (cfg.webhook_lease.value() <= kWebhookRequestTimeout) {
    return Status::Message("WEBHOOK_LEASE must be longer than 10s");
  }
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
  database["url"] = db::RedactedConnString(cfg.database.url);

  ordered_json http = ordered_json::object();
  http["Hostname"] = cfg.http.hostname;
  http["ListenAddress"] = cfg.http.listen_address;
  http["Port"] = cfg.http.port;

  const session::Config& a = cfg.auth;
  ordered_json auth = ordered_json::object();
  auth["Issuer"] = a.issuer;
  auth["ConsoleAudience"] = a.console_audience;
  auth["AccessExpiry"] = a.access_expiry.Nanoseconds();
  auth["RefreshTokenExpiry"] = a.refresh_token_expiry.Nanoseconds();
  auth["RefreshFamilyMaxAge"] = a.refresh_family_max_age.Nanoseconds();
  auth["RefreshGraceWindow"] = a.refresh_grace_window.Nanoseconds();
  auth["FailedLoginsLimit"] = a.failed_logins_limit;
  auth["FailedLoginsLockoutDuration"] = a.failed_logins_lockout_duration.Nanoseconds();

  const EdgeLimits& l = cfg.limits;
  ordered_json limits = ordered_json::object();
  limits["HTTPHeaderTimeout"] = l.http_header_timeout.Nanoseconds();
  limits["HTTPBodyTimeout"] = l.http_body_timeout.Nanoseconds();
  limits["HTTPIdleTimeout"] = l.http_idle_timeout.Nanoseconds();
  limits["HTTPMaxConnections"] = l.http_max_connections;
  limits["PasswordQueueLimit"] = l.password_queue_limit;
  limits["RateLimitPerIP"] = l.rate_limit_per_ip;
  limits["MailPerAddressPerHour"] = l.mail_per_address_per_hour;
  limits["LockoutTableLimit"] = l.lockout_table_limit;
  limits["TrustedProxyHops"] = l.trusted_proxy_hops;

  // TokenPrivateKey, WebhookPrivateKey, KeyEncryptionKey and SMTPPassword are secrets and never
  // logged.
  ordered_json out = ordered_json::object();
  out["Database"] = std::move(database);
  out["LogLevel"] = cfg.log_level;
  out["Http"] = std::move(http);
  out["Auth"] = std::move(auth);
  out["BaseURL"] = cfg.base_url;
  out["SMTPHost"] = cfg.smtp_host;
  out["SMTPPort"] = cfg.smtp_port;
  out["SMTPFrom"] = cfg.smtp_from;
  out["SMTPTLS"] = cfg.smtp_tls;
  out["SMTPCAFile"] = cfg.smtp_ca_file;
  out["WebhookConcurrency"] = cfg.webhook_concurrency;
  out["WebhookAllowPrivateNetworks"] = cfg.webhook_allow_private_networks;
  out["RetentionPeriod"] = cfg.retention_period.Nanoseconds();
  out["CleanupInterval"] = cfg.cleanup_interval.Nanoseconds();
  out["WebhookLease"] = cfg.webhook_lease.Nanoseconds();
  out["Limits"] = std::move(limits);
  out["KeyPublishAhead"] = cfg.key_publish_ahead.Nanoseconds();
  out["KeyReloadInterval"] = cfg.key_reload_interval.Nanoseconds();
  return out;
}

}  // namespace velmo::app
