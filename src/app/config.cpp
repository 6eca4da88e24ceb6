#include "app/config.hpp"

#include <chrono>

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
    a.Text("Issuer", c.Auth.Issuer, {.env = "TOKEN_ISSUER", .fallback = kDefaultIssuer});
    a.Text("ConsoleAudience", c.Auth.ConsoleAudience,
           {.env = "CONSOLE_AUDIENCE", .fallback = "console"});
    a.Period("AccessExpiry", c.Auth.AccessExpiry, {.env = "JWT_ACCESS_EXPIRY", .fallback = "5m"});
    a.Period("RefreshTokenExpiry", c.Auth.RefreshTokenExpiry,
             {.env = "REFRESH_TOKEN_EXPIRY", .fallback = "168h"});
    a.Period("RefreshFamilyMaxAge", c.Auth.RefreshFamilyMaxAge,
             {.env = "REFRESH_FAMILY_MAX_AGE", .fallback = "720h"});
    a.Period("RefreshGraceWindow", c.Auth.RefreshGraceWindow,
             {.env = "REFRESH_GRACE_WINDOW", .fallback = "10s"});
    a.Int("FailedLoginsLimit", c.Auth.FailedLoginsLimit,
          {.env = "FAILED_LOGINS_LIMIT", .fallback = "5"});
    a.Period("FailedLoginsLockoutDuration", c.Auth.FailedLoginsLockoutDuration,
             {.env = "FAILED_LOGINS_LOCKOUT_DURATION", .fallback = "10m"});
  });
  f.Text("BaseURL", c.BaseURL, {.env = "BASE_URL", .fallback = kDefaultBaseURL});
  f.Text("TokenPrivateKey", c.TokenPrivateKey, {.env = "TOKEN_PRIVATE_KEY"});
  f.Text("WebhookPrivateKey", c.WebhookPrivateKey, {.env = "WEBHOOK_PRIVATE_KEY"});
  f.Text("KeyEncryptionKey", c.KeyEncryptionKey, {.env = "KEY_ENCRYPTION_KEY"});
  f.Period("KeyPublishAhead", c.KeyPublishAhead, {.env = "KEY_PUBLISH_AHEAD", .fallback = "1h"});
  f.Period("KeyReloadInterval", c.KeyReloadInterval,
           {.env = "KEY_RELOAD_INTERVAL", .fallback = "30s"});
  f.Text("SMTPHost", c.SMTPHost, {.env = "SMTP_HOST"});
  f.Int("SMTPPort", c.SMTPPort, {.env = "SMTP_PORT", .fallback = "587"});
  f.Text("SMTPFrom", c.SMTPFrom, {.env = "SMTP_FROM", .fallback = kDefaultSMTPFrom});
  f.Text("SMTPPassword", c.SMTPPassword, {.env = "SMTP_PASSWORD"});
  f.Text("SMTPTLS", c.SMTPTLS, {.env = "SMTP_TLS"});
  f.Text("SMTPCAFile", c.SMTPCAFile, {.env = "SMTP_CA_FILE"});
  f.Int("WebhookConcurrency", c.WebhookConcurrency,
        {.env = "WEBHOOK_CONCURRENCY", .fallback = "16"});
  f.Switch("WebhookAllowPrivateNetworks", c.WebhookAllowPrivateNetworks,
           {.env = "WEBHOOK_ALLOW_PRIVATE_NETWORKS", .fallback = "false"});
  f.Period("RetentionPeriod", c.RetentionPeriod, {.env = "RETENTION_PERIOD", .fallback = "168h"});
  f.Period("CleanupInterval", c.CleanupInterval, {.env = "CLEANUP_INTERVAL", .fallback = "5m"});
  f.Period("WebhookLease", c.WebhookLease, {.env = "WEBHOOK_LEASE", .fallback = "2m"});
  f.Section("Limits", "limits", [&](config::Fields& l) {
    l.Period("HTTPHeaderTimeout", c.Limits.HTTPHeaderTimeout,
             {.env = "HTTP_HEADER_TIMEOUT", .fallback = "10s"});
    l.Period("HTTPBodyTimeout", c.Limits.HTTPBodyTimeout,
             {.env = "HTTP_BODY_TIMEOUT", .fallback = "30s"});
    l.Period("HTTPIdleTimeout", c.Limits.HTTPIdleTimeout,
             {.env = "HTTP_IDLE_TIMEOUT", .fallback = "75s"});
    l.Int("HTTPMaxConnections", c.Limits.HTTPMaxConnections,
          {.env = "HTTP_MAX_CONNECTIONS", .fallback = "10000"});
    l.Int("PasswordQueueLimit", c.Limits.PasswordQueueLimit,
          {.env = "PASSWORD_QUEUE_LIMIT", .fallback = "64"});
    l.Int("RateLimitPerIP", c.Limits.RateLimitPerIP,
          {.env = "RATE_LIMIT_PER_IP", .fallback = "20"});
    l.Int("MailPerAddressPerHour", c.Limits.MailPerAddressPerHour,
          {.env = "MAIL_PER_ADDRESS_PER_HOUR", .fallback = "5"});
    l.Int("LockoutTableLimit", c.Limits.LockoutTableLimit,
          {.env = "LOCKOUT_TABLE_LIMIT", .fallback = "100000"});
    l.Int("TrustedProxyHops", c.Limits.TrustedProxyHops,
          {.env = "TRUSTED_PROXY_HOPS", .fallback = "1"});
  });
}

}  // namespace

Result<Config> readConfig(std::string_view path) {
  Config cfg;
  config::Fields fields;
  declareFields(fields, cfg);
  VELMO_RETURN_IF_ERROR(config::Read(path, fields));
  VELMO_ASSIGN_OR_RETURN(sender::TLSMode tls, sender::ParseTLSMode(cfg.SMTPTLS, cfg.SMTPHost));
  cfg.SMTPTLS = sender::TLSModeText(tls);
  if (cfg.WebhookConcurrency < 1 || cfg.WebhookConcurrency > 1024) {
    return Status::Message("WEBHOOK_CONCURRENCY must be between 1 and 1024");
  }
  // A zero interval would make the clean-up spin; a zero retention would delete what was only
  // just finished.
  if (cfg.RetentionPeriod.value() <= std::chrono::nanoseconds::zero()) {
    return Status::Message("RETENTION_PERIOD must be positive");
  }
  if (cfg.CleanupInterval.value() <= std::chrono::nanoseconds::zero()) {
    return Status::Message("CLEANUP_INTERVAL must be positive");
  }
  // A lease shorter than one post could end while the post is still in flight.
  if (cfg.WebhookLease.value() <= kWebhookRequestTimeout) {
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
  database["url"] = db::RedactedConnString(cfg.Database.URL);

  ordered_json http = ordered_json::object();
  http["Hostname"] = cfg.Http.Hostname;
  http["ListenAddress"] = cfg.Http.ListenAddress;
  http["Port"] = cfg.Http.Port;

  const session::Config& a = cfg.Auth;
  ordered_json auth = ordered_json::object();
  auth["Issuer"] = a.Issuer;
  auth["ConsoleAudience"] = a.ConsoleAudience;
  auth["AccessExpiry"] = a.AccessExpiry.Nanoseconds();
  auth["RefreshTokenExpiry"] = a.RefreshTokenExpiry.Nanoseconds();
  auth["RefreshFamilyMaxAge"] = a.RefreshFamilyMaxAge.Nanoseconds();
  auth["RefreshGraceWindow"] = a.RefreshGraceWindow.Nanoseconds();
  auth["FailedLoginsLimit"] = a.FailedLoginsLimit;
  auth["FailedLoginsLockoutDuration"] = a.FailedLoginsLockoutDuration.Nanoseconds();

  const EdgeLimits& l = cfg.Limits;
  ordered_json limits = ordered_json::object();
  limits["HTTPHeaderTimeout"] = l.HTTPHeaderTimeout.Nanoseconds();
  limits["HTTPBodyTimeout"] = l.HTTPBodyTimeout.Nanoseconds();
  limits["HTTPIdleTimeout"] = l.HTTPIdleTimeout.Nanoseconds();
  limits["HTTPMaxConnections"] = l.HTTPMaxConnections;
  limits["PasswordQueueLimit"] = l.PasswordQueueLimit;
  limits["RateLimitPerIP"] = l.RateLimitPerIP;
  limits["MailPerAddressPerHour"] = l.MailPerAddressPerHour;
  limits["LockoutTableLimit"] = l.LockoutTableLimit;
  limits["TrustedProxyHops"] = l.TrustedProxyHops;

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
  out["SMTPTLS"] = cfg.SMTPTLS;
  out["SMTPCAFile"] = cfg.SMTPCAFile;
  out["WebhookConcurrency"] = cfg.WebhookConcurrency;
  out["WebhookAllowPrivateNetworks"] = cfg.WebhookAllowPrivateNetworks;
  out["RetentionPeriod"] = cfg.RetentionPeriod.Nanoseconds();
  out["CleanupInterval"] = cfg.CleanupInterval.Nanoseconds();
  out["WebhookLease"] = cfg.WebhookLease.Nanoseconds();
  out["Limits"] = std::move(limits);
  out["KeyPublishAhead"] = cfg.KeyPublishAhead.Nanoseconds();
  out["KeyReloadInterval"] = cfg.KeyReloadInterval.Nanoseconds();
  return out;
}

}  // namespace velmo::app
