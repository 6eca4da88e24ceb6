#include "app/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "servicekit/db/conninfo.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVars[] = {
    "DATABASE_URL",
    "LOG_LEVEL",
    "SERVICE_HOSTNAME",
    "SERVICE_LISTEN_ADDRESS",
    "SERVICE_PORT",
    "TOKEN_ISSUER",
    "CONSOLE_AUDIENCE",
    "JWT_ACCESS_EXPIRY",
    "REFRESH_TOKEN_EXPIRY",
    "REFRESH_FAMILY_MAX_AGE",
    "REFRESH_GRACE_WINDOW",
    "FAILED_LOGINS_LIMIT",
    "FAILED_LOGINS_LOCKOUT_DURATION",
    "BASE_URL",
    "TOKEN_PRIVATE_KEY",
    "WEBHOOK_PRIVATE_KEY",
    "KEY_ENCRYPTION_KEY",
    "KEY_PUBLISH_AHEAD",
    "KEY_RELOAD_INTERVAL",
    "SMTP_HOST",
    "SMTP_PORT",
    "SMTP_FROM",
    "SMTP_PASSWORD",
    "SMTP_TLS",
    "SMTP_CA_FILE",
    "WEBHOOK_CONCURRENCY",
    "WEBHOOK_ALLOW_PRIVATE_NETWORKS",
    "RETENTION_PERIOD",
    "CLEANUP_INTERVAL",
    "WEBHOOK_LEASE",
    "HTTP_HEADER_TIMEOUT",
    "HTTP_BODY_TIMEOUT",
    "HTTP_IDLE_TIMEOUT",
    "HTTP_MAX_CONNECTIONS",
    "PASSWORD_QUEUE_LIMIT",
    "RATE_LIMIT_PER_IP",
    "MAIL_PER_ADDRESS_PER_HOUR",
    "LOCKOUT_TABLE_LIMIT",
    "TRUSTED_PROXY_HOPS",
};

// Runs each test with none of the configuration variables set, in a scratch directory, and
// puts the environment back afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
    }
    clearEnv();
    char tmpl[] = "/tmp/velmo-serverconfig-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    clearEnv();
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    std::filesystem::remove_all(dir_);
    logs::ResetSink();
  }
  static void clearEnv() {
    for (const char* name : kVars) ::unsetenv(name);
  }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
  std::map<std::string, std::string> saved_;
};

TEST_F(ConfigTest, DefaultsFillEverythingButThePortAndTheSecrets) {
  auto cfg = readConfig(write(".env", "SERVICE_PORT=8080\n"));
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg->database.url, "");
  EXPECT_EQ(cfg->log_level, "trace");
  EXPECT_EQ(cfg->http.hostname, "");
  EXPECT_EQ(cfg->http.listen_address, "localhost");
  EXPECT_EQ(cfg->http.port, 8080);
  EXPECT_EQ(cfg->auth.issuer, "http://localhost:8080");
  EXPECT_EQ(cfg->auth.console_audience, "console");
  EXPECT_EQ(cfg->auth.access_expiry.value(), 5min);
  EXPECT_EQ(cfg->auth.refresh_token_expiry.value(), 168h);
  EXPECT_EQ(cfg->auth.refresh_family_max_age.value(), 720h);
  EXPECT_EQ(cfg->auth.refresh_grace_window.value(), 10s);
  EXPECT_EQ(cfg->auth.failed_logins_limit, 5);
  EXPECT_EQ(cfg->auth.failed_logins_lockout_duration.value(), 10min);
  EXPECT_EQ(cfg->base_url, "http://localhost:8080");
  EXPECT_EQ(cfg->token_private_key, "");
  EXPECT_EQ(cfg->webhook_private_key, "");
  EXPECT_EQ(cfg->key_encryption_key, "");
  EXPECT_EQ(cfg->key_publish_ahead.value(), 1h);
  EXPECT_EQ(cfg->key_reload_interval.value(), 30s);
  EXPECT_EQ(cfg->smtp_host, "");
  EXPECT_EQ(cfg->smtp_port, 587);
  EXPECT_EQ(cfg->smtp_from, "no-reply@localhost");
  EXPECT_EQ(cfg->smtp_password, "");
  EXPECT_EQ(cfg->retention_period.value(), 168h);
  EXPECT_EQ(cfg->cleanup_interval.value(), 5min);
}

// Operator-visible outcomes, each from a fresh environment.
TEST_F(ConfigTest, SettingsAndTheirErrors) {
  struct settingCase {
    std::string name;
    std::string file;
    std::string content;
    std::map<std::string, std::string> env;
    std::function<void(const Config&)> check;  // for a success
    std::string error;                         // for a failure
  };
  const settingCase cases[] = {
      {"listen address set to empty text means every interface",
       ".env",
       "SERVICE_PORT=1\nSERVICE_LISTEN_ADDRESS=\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.http.listen_address, ""); },
       ""},
      {"listen address empty in the environment",
       ".env",
       "SERVICE_PORT=1\n",
       {{"SERVICE_LISTEN_ADDRESS", ""}},
       [](const Config& c) { EXPECT_EQ(c.http.listen_address, ""); },
       ""},
      {"days",
       ".env",
       "SERVICE_PORT=1\nREFRESH_FAMILY_MAX_AGE=30d\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.auth.refresh_family_max_age.value(), 720h); },
       ""},
      {"fractional days",
       ".env",
       "SERVICE_PORT=1\nREFRESH_FAMILY_MAX_AGE=1.5d\n",
       {},
       nullptr,
       R"(parsing field RefreshFamilyMaxAge env REFRESH_FAMILY_MAX_AGE: invalid duration "1.5d")"},
      {"standard duration error",
       ".env",
       "SERVICE_PORT=1\nJWT_ACCESS_EXPIRY=5 minutes\n",
       {},
       nullptr,
       R"(parsing field AccessExpiry env JWT_ACCESS_EXPIRY: time: unknown unit " minutes" in duration "5 minutes")"},
      {"SMTP TLS required by default for a remote mail server",
       ".env",
       "SERVICE_PORT=1\nSMTP_HOST=mail.example\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.smtp_tls, "starttls"); },
       ""},
      {"SMTP TLS off by default for this machine",
       ".env",
       "SERVICE_PORT=1\nSMTP_HOST=127.0.0.1\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.smtp_tls, "none"); },
       ""},
      {"SMTP TLS switched off explicitly",
       ".env",
       "SERVICE_PORT=1\nSMTP_HOST=mail.example\nSMTP_TLS=none\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.smtp_tls, "none"); },
       ""},
      {"SMTP TLS unknown",
       ".env",
       "SERVICE_PORT=1\nSMTP_TLS=ssl\n",
       {},
       nullptr,
       "SMTP_TLS must be starttls, tls or none"},
      {"webhook defaults",
       ".env",
       "SERVICE_PORT=1\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.webhook_concurrency, 16);
         EXPECT_FALSE(c.webhook_allow_private_networks);
         EXPECT_EQ(c.webhook_lease.value(), 2min);
       },
       ""},
      {"webhook settings",
       ".env",
       "SERVICE_PORT=1\nWEBHOOK_CONCURRENCY=3\nWEBHOOK_ALLOW_PRIVATE_NETWORKS=true\n"
       "WEBHOOK_LEASE=11s\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.webhook_concurrency, 3);
         EXPECT_TRUE(c.webhook_allow_private_networks);
         EXPECT_EQ(c.webhook_lease.value(), 11s);
       },
       ""},
      {"webhook concurrency out of range",
       ".env",
       "SERVICE_PORT=1\nWEBHOOK_CONCURRENCY=0\n",
       {},
       nullptr,
       "WEBHOOK_CONCURRENCY must be between 1 and 1024"},
      {"webhook lease no longer than one post",
       ".env",
       "SERVICE_PORT=1\nWEBHOOK_LEASE=10s\n",
       {},
       nullptr,
       "WEBHOOK_LEASE must be longer than 10s"},
      {"webhook private networks not a switch",
       ".env",
       "SERVICE_PORT=1\nWEBHOOK_ALLOW_PRIVATE_NETWORKS=yes\n",
       {},
       nullptr,
       R"(parsing field WebhookAllowPrivateNetworks env WEBHOOK_ALLOW_PRIVATE_NETWORKS: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"clean-up settings",
       ".env",
       "SERVICE_PORT=1\nRETENTION_PERIOD=30d\nCLEANUP_INTERVAL=90s\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.retention_period.value(), 720h);
         EXPECT_EQ(c.cleanup_interval.value(), 90s);
       },
       ""},
      {"clean-up interval of zero",
       ".env",
       "SERVICE_PORT=1\n",
       {{"CLEANUP_INTERVAL", "0s"}},
       nullptr,
       "CLEANUP_INTERVAL must be positive"},
      {"negative retention",
       ".env",
       "SERVICE_PORT=1\nRETENTION_PERIOD=-1h\n",
       {},
       nullptr,
       "RETENTION_PERIOD must be positive"},
      {"the sessions, lockout and rate limits read the configured proxy hops",
       ".env",
       "SERVICE_PORT=1\nTRUSTED_PROXY_HOPS=0\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.auth.trusted_proxy_hops, 0); },
       ""},
      {"more proxy hops than any list holds",
       ".env",
       "SERVICE_PORT=1\nTRUSTED_PROXY_HOPS=1000000000000\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.auth.trusted_proxy_hops, 1000); },
       ""},
      {"no trusted proxy and no waiting password check, from a structured file",
       "app.yaml",
       "http: {port: 1}\nlimits: {trusted_proxy_hops: 0, password_queue_limit: 0}\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.limits.trusted_proxy_hops, 0);
         EXPECT_EQ(c.auth.trusted_proxy_hops, 0);
         EXPECT_EQ(c.limits.password_queue_limit, 0);
       },
       ""},
      {"an unreadable certificate file for the mail server",
       ".env",
       "SERVICE_PORT=1\nSMTP_HOST=mail.example\nSMTP_CA_FILE=/nonexistent/ca.pem\n",
       {},
       nullptr,
       "SMTP_CA_FILE cannot be read: /nonexistent/ca.pem: No such file or directory"},
      {"a certificate file is not read without a mail server",
       ".env",
       "SERVICE_PORT=1\nSMTP_CA_FILE=/nonexistent/ca.pem\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.smtp_ca_file, "/nonexistent/ca.pem"); },
       ""},
      {"hex port",
       ".env",
       "SERVICE_PORT=1\nSMTP_PORT=0x24b\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.smtp_port, 587); },
       ""},
      {"bad octal port",
       ".env",
       "SERVICE_PORT=1\nSMTP_PORT=0587\n",
       {},
       nullptr,
       R"(parsing field SMTPPort env SMTP_PORT: strconv.ParseInt: parsing "0587": invalid syntax)"},
      {"missing service port",
       ".env",
       "DATABASE_URL=postgres://db/app\n",
       {},
       nullptr,
       R"(parsing field Port env SERVICE_PORT: strconv.ParseInt: parsing "": invalid syntax)"},
      {"dotenv beats the environment",
       ".env",
       "SERVICE_PORT=1\nFAILED_LOGINS_LIMIT=3\n",
       {{"FAILED_LOGINS_LIMIT", "7"}},
       [](const Config& c) { EXPECT_EQ(c.auth.failed_logins_limit, 3); },
       ""},
      {"the environment beats YAML",
       "app.yaml",
       "http:\n  port: 8080\nauth:\n  failed_logins_limit: 3\n",
       {{"FAILED_LOGINS_LIMIT", "7"}},
       [](const Config& c) { EXPECT_EQ(c.auth.failed_logins_limit, 7); },
       ""},
      {"YAML sections",
       "app.yml",
       "database:\n  url: postgres://db/app\nhttp:\n  hostname: h\n  listen_address: 0.0.0.0\n"
       "  port: 9000\nauth:\n  issuer: https://id.example\n  access_expiry: 2m\n"
       "  failed_logins_lockout_duration: 1d\nsmtp_host: mail.example\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.database.url, "postgres://db/app");
         EXPECT_EQ(c.http.hostname, "h");
         EXPECT_EQ(c.http.listen_address, "0.0.0.0");
         EXPECT_EQ(c.http.port, 9000);
         EXPECT_EQ(c.auth.issuer, "https://id.example");
         EXPECT_EQ(c.auth.access_expiry.value(), 2min);
         EXPECT_EQ(c.auth.failed_logins_lockout_duration.value(), 24h);
         EXPECT_EQ(c.smtp_host, "mail.example");
       },
       ""},
      {"zero from a file takes the default",
       "app.toml",
       "[http]\nport = 1\n[auth]\nfailed_logins_limit = 0\naccess_expiry = \"0\"\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.auth.failed_logins_limit, 5);
         EXPECT_EQ(c.auth.access_expiry.value(), 5min);
       },
       ""},
      {"zero from the environment stays",
       "app.json",
       R"({"http": {"port": 1}})",
       {{"PASSWORD_QUEUE_LIMIT", "0"}, {"REFRESH_GRACE_WINDOW", "0s"}},
       [](const Config& c) {
         EXPECT_EQ(c.limits.password_queue_limit, 0);
         EXPECT_EQ(c.auth.refresh_grace_window.value(), 0s);
       },
       ""},
      {"EDN",
       "app.edn",
       "{:database {:url \"postgres://db/x\"} :http {:port 7}}",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.database.url, "postgres://db/x");
         EXPECT_EQ(c.http.port, 7);
       },
       ""},
      {"INI",
       "app.INI",
       "SERVICE_PORT=1\n",
       {},
       nullptr,
       "file format '.ini' doesn't supported by the parser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearEnv();
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto cfg = readConfig(write(c.file, c.content));
    if (c.check) {
      ASSERT_TRUE(cfg.ok()) << cfg.status().message();
      c.check(*cfg);
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.status().message(), c.error);
    }
  }
}

// A value that would not do what its setting says stops start-up with the setting's name; the
// least and greatest values that do are accepted.
TEST_F(ConfigTest, ValuesOutsideWhatASettingMeansAreRefused) {
  struct rangeCase {
    std::string var;
    std::string value;
    std::string error;  // empty: accepted
  };
  const rangeCase cases[] = {
      {"SERVICE_PORT", "0", ""},
      {"SERVICE_PORT", "65535", ""},
      {"SERVICE_PORT", "65536", "SERVICE_PORT must be between 0 and 65535"},
      {"SERVICE_PORT", "-1", "SERVICE_PORT must be between 0 and 65535"},
      {"SMTP_PORT", "0", "SMTP_PORT must be between 1 and 65535"},
      {"SMTP_PORT", "70000", "SMTP_PORT must be between 1 and 65535"},
      {"FAILED_LOGINS_LIMIT", "1", ""},
      {"FAILED_LOGINS_LIMIT", "0", "FAILED_LOGINS_LIMIT must be at least 1"},
      {"FAILED_LOGINS_LIMIT", "-3", "FAILED_LOGINS_LIMIT must be at least 1"},
      {"WEBHOOK_CONCURRENCY", "1025", "WEBHOOK_CONCURRENCY must be between 1 and 1024"},
      {"HTTP_MAX_CONNECTIONS", "0", "HTTP_MAX_CONNECTIONS must be at least 1"},
      {"PASSWORD_QUEUE_LIMIT", "-1", "PASSWORD_QUEUE_LIMIT must be between 0 and 10000"},
      {"PASSWORD_QUEUE_LIMIT", "10000", ""},
      {"PASSWORD_QUEUE_LIMIT", "10001", "PASSWORD_QUEUE_LIMIT must be between 0 and 10000"},
      {"RATE_LIMIT_PER_IP", "0", "RATE_LIMIT_PER_IP must be at least 1"},
      {"MAIL_PER_ADDRESS_PER_HOUR", "0", "MAIL_PER_ADDRESS_PER_HOUR must be at least 1"},
      {"TRUSTED_PROXY_HOPS", "0", ""},
      {"TRUSTED_PROXY_HOPS", "-1", "TRUSTED_PROXY_HOPS must be at least 0"},
      {"LOCKOUT_TABLE_LIMIT", "-1", ""},
      {"TOKEN_ISSUER", "", "TOKEN_ISSUER must not be empty"},
      {"CONSOLE_AUDIENCE", "", "CONSOLE_AUDIENCE must not be empty"},
      {"BASE_URL", "", "BASE_URL must not be empty"},
      {"JWT_ACCESS_EXPIRY", "0s", "JWT_ACCESS_EXPIRY must be positive"},
      {"REFRESH_TOKEN_EXPIRY", "-1h", "REFRESH_TOKEN_EXPIRY must be positive"},
      {"REFRESH_FAMILY_MAX_AGE", "0d", "REFRESH_FAMILY_MAX_AGE must be positive"},
      {"REFRESH_GRACE_WINDOW", "-1s", "REFRESH_GRACE_WINDOW must not be negative"},
      {"FAILED_LOGINS_LOCKOUT_DURATION", "0s", "FAILED_LOGINS_LOCKOUT_DURATION must be positive"},
      {"KEY_PUBLISH_AHEAD", "0s", ""},
      {"KEY_PUBLISH_AHEAD", "-1m", "KEY_PUBLISH_AHEAD must not be negative"},
      {"KEY_RELOAD_INTERVAL", "0s", "KEY_RELOAD_INTERVAL must be positive"},
      {"HTTP_HEADER_TIMEOUT", "1ms", ""},
      {"HTTP_HEADER_TIMEOUT", "999us", "HTTP_HEADER_TIMEOUT must be at least 1ms"},
      {"HTTP_BODY_TIMEOUT", "0s", "HTTP_BODY_TIMEOUT must be at least 1ms"},
      {"HTTP_IDLE_TIMEOUT", "-75s", "HTTP_IDLE_TIMEOUT must be at least 1ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    clearEnv();
    ::setenv("SERVICE_PORT", "1", 1);
    ::setenv(c.var.c_str(), c.value.c_str(), 1);
    auto cfg = readConfig(write("app.json", "{}"));
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.ok()) << cfg.status().message();
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.status().message(), c.error);
    }
  }
}

TEST_F(ConfigTest, NewConfigLogsTheFailureOnce) {
  std::vector<std::string> lines;
  logs::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  const std::string path = dir_ + "/.env";
  EXPECT_FALSE(newConfig(path).has_value());
  ASSERT_EQ(lines.size(), 1u);
  const auto line = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& item : line.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "error", "path", "event", "time", "message"}));
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["error"], "open " + path + ": no such file or directory");
  EXPECT_EQ(line["path"], path);
  EXPECT_EQ(line["event"], "config.read");
  EXPECT_EQ(line["message"], "Failed to read config");

  lines.clear();
  EXPECT_TRUE(newConfig(write(".env", "SERVICE_PORT=1\n")).has_value());
  EXPECT_TRUE(lines.empty());
}

TEST_F(ConfigTest, LoggableConfigLeavesOutEverySecret) {
  const std::string content =
      "DATABASE_URL=postgres://app:db-secret@db:5432/velmo?sslmode=disable\n"
      "SERVICE_PORT=8080\n"
      "TOKEN_PRIVATE_KEY=\"-----BEGIN PRIVATE KEY-----\\ntoken-secret\\n-----END PRIVATE "
      "KEY-----\"\n"
      "WEBHOOK_PRIVATE_KEY=webhook-secret\n"
      "KEY_ENCRYPTION_KEY=kek-secret\n"
      "SMTP_HOST=mail.example\n"
      "SMTP_PASSWORD=smtp-secret\n"
      "JWT_ACCESS_EXPIRY=90s\n";
  auto cfg = readConfig(write(".env", content));
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  ASSERT_EQ(cfg->smtp_password, "smtp-secret");

  const auto j = loggableConfig(*cfg);
  const std::string text = j.dump();
  for (const char* secret : {"db-secret", "token-secret", "PRIVATE KEY", "webhook-secret",
                             "kek-secret", "smtp-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "Database", "LogLevel", "Http", "Auth", "BaseURL", "SMTPHost", "SMTPPort",
                      "SMTPFrom", "SMTPTLS", "SMTPCAFile", "WebhookConcurrency",
                      "WebhookAllowPrivateNetworks", "RetentionPeriod", "CleanupInterval",
                      "WebhookLease", "Limits", "KeyPublishAhead", "KeyReloadInterval"}));
  EXPECT_EQ(j["Database"].dump(),
            R"({"url":"user=app dbname=velmo host=db port=5432 sslmode=disable"})");
  EXPECT_EQ(j["Http"].dump(), R"({"Hostname":"","ListenAddress":"localhost","Port":8080})");
  EXPECT_EQ(j["Auth"].dump(),
            R"({"Issuer":"http://localhost:8080","ConsoleAudience":"console",)"
            R"("AccessExpiry":90000000000,"RefreshTokenExpiry":604800000000000,)"
            R"("RefreshFamilyMaxAge":2592000000000000,"RefreshGraceWindow":10000000000,)"
            R"("FailedLoginsLimit":5,"FailedLoginsLockoutDuration":600000000000})");
  EXPECT_EQ(j["SMTPHost"], "mail.example");
  EXPECT_EQ(j["SMTPPort"], 587);
  EXPECT_EQ(j["RetentionPeriod"], 604800000000000);
  EXPECT_EQ(j["CleanupInterval"], 300000000000);
  EXPECT_EQ(j["Limits"].dump(),
            R"({"HTTPHeaderTimeout":10000000000,"HTTPBodyTimeout":30000000000,)"
            R"("HTTPIdleTimeout":75000000000,"HTTPMaxConnections":10000,)"
            R"("PasswordQueueLimit":64,"RateLimitPerIP":20,"MailPerAddressPerHour":5,)"
            R"("LockoutTableLimit":100000,"TrustedProxyHops":1})");
}

TEST(RedactedConnString, RemovesEveryFormOfPassword) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"postgres://db/app", "dbname=app host=db"},
      {"postgres://app@db/app", "user=app dbname=app host=db"},
      {"postgres://app:pw@db:5432/app", "user=app dbname=app host=db port=5432"},
      {"postgresql://app:pw@db/app", "user=app dbname=app host=db"},
      {"postgres://:pw@db/app", "dbname=app host=db"},
      // A password with the characters that end a URL's parts, escaped as libpq wants them.
      {"postgres://app:p%40s%3Fs%23w%2Frd@db/app", "user=app dbname=app host=db"},
      {"postgres://app:pw@db/app?sslmode=require&password=x&application_name=v",
       "user=app dbname=app host=db application_name=v sslmode=require"},
      {"postgres://app@db/app?pool_max_conns=3", "user=app dbname=app host=db"},
      {"host=db user=app password=secret dbname=app", "user=app dbname=app host=db"},
      {"host=db password = 'se cret \\' x' dbname=app", "dbname=app host=db"},
      {"host=db password='p?ss#w' application_name='a b'", "host=db application_name='a b'"},
      {"password=a\\ b host=db", ""},
      {"host=db password='unterminated", ""},
      // What libpq refuses is not shown at all.
      {"postgres://db/app?PASSWORD=x", ""},
      {"postgres://db/app?password", ""},
      {"postgres://db/app?pass%77ord=x&a=1", ""},
      {"POSTGRES://app:pw@db/app", ""},
      // Unescaped, the authority ends at the first "/": libpq would send the password "p".
      {"postgres://app:p@ss/w:rd@db/app", "user=app dbname=w:rd@db/app host=ss"},
      {"not a connection string", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(db::RedactedConnString(c.in), c.want);
  }
}

}  // namespace
}  // namespace velmo::app
