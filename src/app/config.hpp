// The server process's configuration record, read once at start from the configuration file
// and the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "database/database_config.hpp"
#include "servicekit/server/http_config.hpp"
#include "session/session_config.hpp"

namespace velmo::app {

// The longest one webhook post may take.
inline constexpr std::chrono::seconds kWebhookRequestTimeout{10};

// The limits that keep one client from taking the service down.
struct EdgeLimits {
  config::Duration http_header_timeout;  // a request's header block must arrive within this
  config::Duration http_body_timeout;    // and its body within this
  config::Duration http_idle_timeout;  // a kept-alive connection with no request closes after this
  std::int64_t http_max_connections = 0;       // open connections in all
  std::int64_t password_queue_limit = 0;       // password checks waiting for a hashing slot
  std::int64_t rate_limit_per_ip = 0;          // requests per second per client address and group
  std::int64_t mail_per_address_per_hour = 0;  // mails sent to one address per hour
  std::int64_t lockout_table_limit = 0;  // unused: the lockout and limits are kept in the database
  std::int64_t trusted_proxy_hops = 0;   // proxies whose X-Forwarded-For entries are trusted
};

// Immutable after start-up; each section is handed to the part of the program that uses it.
struct Config {
  velmo::database::Config database;
  std::string log_level;
  server::Config http;
  session::Config auth;
  std::string base_url;
  std::string token_private_key;    // PEM; empty: a key is generated at start
  std::string webhook_private_key;  // PEM; empty: a key is generated at start
  // The signing keys kept in the database (for a ring without a configured key): the key that
  // seals their private keys (32 bytes, base64; empty: stored unsealed), how long a staged key
  // is published before it signs, and how often each server reloads them.
  std::string key_encryption_key;
  config::Duration key_publish_ahead;
  config::Duration key_reload_interval;
  std::string smtp_host;  // empty: mail is logged, not sent
  std::int64_t smtp_port = 0;
  std::string smtp_from;
  std::string smtp_password;
  // "starttls", "tls" or "none"; read as given or, when unset, the default for SMTPHost.
  std::string smtp_tls;
  std::string smtp_ca_file;              // empty: the system's certificate store
  std::int64_t webhook_concurrency = 0;  // deliveries posted at once
  // How long a claimed delivery is left to its server before another may take it over.
  config::Duration webhook_lease;
  bool webhook_allow_private_networks = false;
  // Spent codes and tokens and finished deliveries and mail are kept this long, then deleted.
  config::Duration retention_period;
  config::Duration cleanup_interval;  // how often the periodic clean-up runs
  EdgeLimits limits;
};

// Reads the configuration file at `path` (dotenv, YAML, JSON, TOML or EDN by its extension)
// and the environment. A ".env" file's variables are written into the process environment.
// Fails with the reader's error text.
Result<Config> readConfig(std::string_view path);

// readConfig, logging a failure on the process logger as "Failed to read config" with the
// fields error, path and event ("config.read"). Returns nullopt after such a failure.
std::optional<Config> newConfig(std::string_view path);

// The record as logged at start ("Using config"): keys are the settings' declared names (the
// database URL under "url"), durations are integer nanoseconds. The private keys and the SMTP
// password are left out, and the database URL is shown in key=value form without its password.
nlohmann::ordered_json loggableConfig(const Config& cfg);

}  // namespace velmo::app
