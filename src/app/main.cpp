// velmo-server: reads the configuration, builds every long-lived object once, registers the
// routes and serves HTTP until a hang-up, interrupt or quit signal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/app_key_authenticator.hpp"
#include "app/change_transactions.hpp"
#include "app/config.hpp"
#include "app/email_adapters.hpp"
#include "app/email_endpoint_adapters.hpp"
#include "app/identity_adapters.hpp"
#include "app/identity_endpoint_adapters.hpp"
#include "app/mailers.hpp"
#include "app/retention.hpp"
#include "app/signing_keys.hpp"
#include "app/webhook_adapters.hpp"
#include "auth/guards.hpp"
#include "authcode/postgres_store.hpp"
#include "authcode/service.hpp"
#include "base/background.hpp"
#include "console/handlers.hpp"
#include "console/service.hpp"
#include "credentials/postgres_attempt_store.hpp"
#include "credentials/service.hpp"
#include "docs/docs.hpp"
#include "email/handlers.hpp"
#include "email/pages.hpp"
#include "email/postgres_store.hpp"
#include "email/service.hpp"
#include "identity/handlers.hpp"
#include "identity/password.hpp"
#include "identity/postgres_store.hpp"
#include "identity/service.hpp"
#include "mail/outbox.hpp"
#include "mail/postgres_store.hpp"
#include "oauth/authorize.hpp"
#include "oauth/token.hpp"
#include "oauth/userinfo.hpp"
#include "registry/handlers.hpp"
#include "registry/postgres_key_store.hpp"
#include "registry/postgres_store.hpp"
#include "registry/service.hpp"
#include "servicekit/db/connection.hpp"
#include "servicekit/logs/batched_stderr.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/logs/request.hpp"
#include "servicekit/metrics/middleware.hpp"
#include "servicekit/metrics/security.hpp"
#include "servicekit/ratelimit/postgres_store.hpp"
#include "servicekit/ratelimit/ratelimit.hpp"
#include "servicekit/sender/sender.hpp"
#include "servicekit/server/fileserver.hpp"
#include "servicekit/server/health.hpp"
#include "servicekit/server/router.hpp"
#include "servicekit/server/run.hpp"
#include "servicekit/server/server.hpp"
#include "servicekit/server/swagger.hpp"
#include "session/postgres_refresh_store.hpp"
#include "session/postgres_session_store.hpp"
#include "session/session.hpp"
#include "session/session_api.hpp"
#include "session/session_handlers.hpp"
#include "session/sessions.hpp"
#include "signingkey/postgres_store.hpp"
#include "signingkey/reloader.hpp"
#include "signingkey/seal.hpp"
#include "signingkey/service.hpp"
#include "token/handlers.hpp"
#include "webhook/handlers.hpp"
#include "webhook/http_deliverer.hpp"
#include "webhook/postgres_store.hpp"
#include "webhook/service.hpp"
#include "webhook/token_signer.hpp"

namespace velmo::app {
namespace {

// The web console's build output, relative to the working directory.
constexpr std::string_view kFrontendDir = "./frontend/build";

// A route that is logged and counted: the request logger outermost, then the metrics under
// the route's fixed label, then the handle (with its guard, where it has one).
[[maybe_unused]] server::Handle wrapped(server::Handle handle, std::string label) {
  return logs::LogRequest(metrics::PrometheusMiddleware(std::move(handle), std::move(label)));
}

std::chrono::milliseconds millis(const config::Duration& d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d.value());
}

server::ServerOptions serverOptions(const EdgeLimits& limits) {
  server::ServerOptions options;
  options.header_timeout = millis(limits.http_header_timeout);
  options.body_timeout = millis(limits.http_body_timeout);
  options.idle_timeout = millis(limits.http_idle_timeout);
  options.max_connections = static_cast<size_t>(std::max<int64_t>(limits.http_max_connections, 1));
  // Password checks wait for a hashing slot on the worker that runs them: room for every
  // check admitted (one per core running, the queue waiting) on top of the usual workers, so
  // that no other request ever waits behind hashing.
  options.worker_threads += std::thread::hardware_concurrency() +
                            static_cast<size_t>(std::max<int64_t>(limits.password_queue_limit, 0));
  return options;
}

int run(int argc, char** argv) {
  // Log lines leave in batches from a thread of their own; declared first, so it is the last
  // to go and writes every line the rest of the process logged.
  logs::BatchedStderr batched_log;
  // Configuration: the first argument names the file, ".env" by default.
  std::string_view config_path = argc > 1 ? argv[1] : ".env";
  std::optional<Config> cfg = newConfig(config_path);
  if (!cfg) return 1;
  const logs::Logger& log = logs::Process();
  log.Info("Using config", {{"config", loggableConfig(*cfg)}});
  metrics::RegisterSecurityMetrics();
  // Standard clients fetch discovery from the issuer's address and refuse a document whose
  // issuer is another.
  if (cfg->auth.issuer != cfg->base_url) {
    log.Warn(
        "TOKEN_ISSUER differs from BASE_URL; standard OAuth and OpenID Connect clients expect "
        "the issuer to be the address they discover the service at",
        {{"issuer", cfg->auth.issuer}, {"base_url", cfg->base_url}});
  }

  // --- Database: the pool (connections are opened on demand, so an unreachable server is
  //     found by the migrations) and the schema, with a context that is never cancelled.
  auto pool = db::NewPostgresPool(cfg->database.url);
  if (!pool.ok()) {
    log.Error("Failed to connect to postgres", {logs::Err(pool.status())});
    return 1;
  }
  db::Connection& conn = **pool;
  if (Status s = db::RunPostgresMigrations(Context(), conn); !s.ok()) {
    log.Error("Failed to run migrations", {logs::Err(s)});
    return 1;
  }

  // --- Background work: every job started below is cancelled through `stop` and joined before
  //     run() returns, and its handle is declared after everything it uses, so the objects go
  //     away only once no job can reach them.
  auto stop = std::make_shared<CancelSource>();
  const Context background = Context().WithCancel(stop);

  // --- Signing keys: the access-token ring, its verifier and the webhook ring, from the
  //     configured keys or, for a ring without one, from the database, where every server on it
  //     finds the same keys; those are reloaded every KEY_RELOAD_INTERVAL, which also promotes
  //     a staged key once it has been published for KEY_PUBLISH_AHEAD.
  std::unique_ptr<signingkey::Sealer> key_sealer;
  if (!cfg->key_encryption_key.empty()) {
    auto sealer = signingkey::Sealer::FromBase64(cfg->key_encryption_key);
    if (!sealer) {
      log.Error("Failed to read KEY_ENCRYPTION_KEY", {logs::Err(sealer.status())});
      return 1;
    }
    key_sealer = std::make_unique<signingkey::Sealer>(std::move(*sealer));
  }
  auto signing_key_store = std::make_unique<signingkey::postgresStore>(conn);
  // A retired key stays published while a token it signed may live: the longest access-token
  // life, plus one reload interval in which a server may still be signing with it.
  const signingkey::Lifetimes key_lifetimes{
      cfg->key_publish_ahead.value(),
      cfg->auth.access_expiry.value() + cfg->key_reload_interval.value()};
  auto stored_keys = std::make_unique<signingkey::Service>(
      *signing_key_store, key_sealer.get(), cfg->auth.issuer, key_lifetimes, SystemClock());
  std::optional<signingKeys> keys =
      buildSigningKeys(cfg->token_private_key, cfg->webhook_private_key, cfg->auth.issuer,
                       *stored_keys, log, SystemClock());
  if (!keys) return 1;
  std::unique_ptr<signingkey::Reloader> key_reloader;
  if (keys->access_stored || keys->webhook_stored) {
    if (!key_sealer) {
      log.Warn(
          "No KEY_ENCRYPTION_KEY configured; signing keys are stored unencrypted in the database");
    }
    key_reloader = std::make_unique<signingkey::Reloader>(
        *stored_keys, keys->access_stored ? keys->access.get() : nullptr,
        keys->access_stored.value_or(""), keys->webhook_stored ? keys->webhook.get() : nullptr,
        keys->webhook_stored.value_or(""), *keys->verifier, log);
    key_reloader->Start(cfg->key_reload_interval.value());
  }

  // --- Services: registry, refresh tokens and sessions, authorization codes, mail, email
  //     tokens, webhook outbox and its worker, identities, credentials, console administration,
  //     refresh-token clean-up.
  // Registry: apps and realms with their owner checks.
  std::unique_ptr<registry::AppStore> app_store = registry::NewPostgresAppStore(conn);
  auto apps = std::make_unique<registry::AppService>(*app_store, SystemClock());
  std::unique_ptr<registry::RealmStore> realm_store = registry::NewPostgresRealmStore(conn);
  auto realms = std::make_unique<registry::RealmService>(*realm_store);
  // API keys of those apps, and their resolution for the app-authenticated routes.
  std::unique_ptr<registry::APIKeyStore> key_store = registry::NewPostgresAPIKeyStore(conn);
  auto api_keys = std::make_unique<registry::APIKeyService>(*apps, *key_store, SystemClock());
  // Refresh tokens and their rotation, session listing and revocation over the same table.
  auto refresh_store = std::make_unique<session::postgresRefreshTokenStore>(conn);
  auto refresh_service = std::make_unique<session::RefreshService>(*refresh_store, *keys->access,
                                                                   cfg->auth, SystemClock());
  auto session_store = std::make_unique<session::postgresSessionStore>(conn);
  auto sessions = std::make_unique<session::SessionService>(*session_store);
  // Authorization codes live 60 seconds; the token endpoint starts app sessions through the
  // issuer.
  std::unique_ptr<authcode::Store> code_store = authcode::NewPostgresStore(conn);
  std::unique_ptr<authcode::Service> codes =
      authcode::NewService(*code_store, authcode::kCodeTTL, SystemClock());
  auto app_sessions = std::make_unique<session::AppSessionIssuer>(*refresh_store, *keys->access,
                                                                  cfg->auth, SystemClock());

  // Mail: requests queue messages in the outbox; its workers, four at a time, hand
  // them to SMTP when a host is configured and to the log otherwise, retrying for up to a day.
  std::unique_ptr<sender::Sender> smtp_sender;
  std::unique_ptr<mail::Transport> mail_transport;
  if (!cfg->smtp_host.empty()) {
    smtp_sender = sender::NewSMTPPlainText({
        .from = cfg->smtp_from,
        .host = cfg->smtp_host,
        .port = cfg->smtp_port,
        .password = cfg->smtp_password,
        .user_agent = "Velmo Auth",
        .tls = sender::ParseTLSMode(cfg->smtp_tls, cfg->smtp_host).value(),
        .ca_file = cfg->smtp_ca_file,
    });
    mail_transport = std::make_unique<smtpMailer>(*smtp_sender);
  } else {
    log.Warn("No SMTP_HOST configured; verification emails will be logged, not sent");
    mail_transport = std::make_unique<logMailer>();
  }
  auto mail_store = std::make_unique<mail::postgresStore>(conn);
  auto mail_outbox = std::make_unique<mail::Outbox>(*mail_store, *mail_transport, SystemClock(),
                                                    mail::OutboxOptions{});
  std::unique_ptr<BackgroundJob> mail_worker = mail_outbox->StartWorker(background);
  auto mailer = std::make_unique<queuedMailer>(*mail_outbox);
  // At most MAIL_PER_ADDRESS_PER_HOUR messages to one address in an hour, counted by every
  // server on the database together; the rest are dropped without the caller noticing.
  const auto mail_per_hour =
      static_cast<double>(std::max<int64_t>(cfg->limits.mail_per_address_per_hour, 0));
  std::unique_ptr<ratelimit::BucketStore> mail_buckets =
      ratelimit::NewPostgresBucketStore(conn, "mail", mail_per_hour / 3600, mail_per_hour);
  auto throttled_mailer = std::make_unique<throttledMailer>(*mailer, *mail_buckets, SystemClock());
  // Email tokens and their messages: verification links live 24 hours, reset links
  // one hour.
  auto email_store = std::make_unique<email::postgresStore>(conn);
  auto emails = std::make_unique<email::Service>(*email_store, *throttled_mailer, cfg->base_url,
                                                 email::kVerificationLifetime,
                                                 email::kResetLifetime, SystemClock());

  // The webhook outbox: deliveries are signed with the webhook signer itself, posted
  // with a 10-second limit per request (to public addresses only, unless private networks are
  // allowed) and retried up to 12 times from 10 seconds on; the workers look for due
  // deliveries every 5 seconds, WEBHOOK_CONCURRENCY at once and two per target host. A claimed
  // delivery is left to its server for WEBHOOK_LEASE, then any server may take it over.
  std::unique_ptr<webhook::Store> webhook_store = webhook::NewPostgresStore(conn);
  auto webhook_client = std::make_unique<webhook::httpDeliverer>(
      kWebhookRequestTimeout, cfg->webhook_allow_private_networks);
  auto webhook_targets = std::make_unique<webhookTargets>(*apps);
  auto webhook_signer = std::make_unique<webhook::tokenSigner>(*keys->webhook);
  auto webhooks = std::make_unique<webhook::Service>(
      *webhook_store, *webhook_targets, *webhook_signer, *webhook_client, 12,
      std::chrono::seconds(10), SystemClock(), cfg->webhook_lease.value());
  std::unique_ptr<BackgroundJob> webhook_worker =
      webhooks->StartWorker(background, {.concurrency = static_cast<int>(cfg->webhook_concurrency),
                                         .per_host = 2,
                                         .poll = std::chrono::seconds(5)});
  // A change and the mail and events that report it are stored together or not at all; so are
  // a link's token and its message.
  auto changes = std::make_unique<changeTransactions>(conn, *mail_outbox, *webhooks,
                                                      changeTransactions::mailLimit{mail_per_hour});
  auto token_mail_tx = std::make_unique<tokenMailTransaction>(*changes);
  emails->UseTransaction(*token_mail_tx);
  // The queue gauges follow the tables every 5 seconds.
  std::unique_ptr<BackgroundJob> queue_gauges =
      StartPeriodic(background, std::chrono::seconds(5),
                    [&webhooks = *webhooks, &mail = *mail_outbox](const Context& ctx) {
                      (void)webhooks.CountPending(ctx);
                      (void)mail.CountPending(ctx);
                    });

  // Identities. Password hashing runs on a pool as wide as the cores; registrations
  // are mailed through the email service and told to the realm's apps through the outbox.
  auto password_hasher = std::make_unique<identity::BcryptHasher>(
      identity::kBcryptCost, 0,
      static_cast<size_t>(std::max<int64_t>(cfg->limits.password_queue_limit, 0)));
  auto identity_store = identity::NewPostgresStore(conn);
  auto realm_toggle = std::make_unique<appRealms>(*apps);
  auto registration_notifier = std::make_unique<registrationNotifier>(*apps, *emails);
  auto identity_events = std::make_unique<refusedEvents>();
  auto identities =
      std::make_unique<identity::Service>(*identity_store, *realm_toggle, *registration_notifier,
                                          *identity_events, SystemClock(), *password_hasher);
  auto identity_tx = std::make_unique<identityTransactions>(*changes, *apps, *emails);
  identities->UseTransactions(*identity_tx);

  // The credential check with its lockout table, kept in the database so that every
  // server counts the same failures; its clean-up runs every 5 minutes.
  std::unique_ptr<credentials::AttemptStore> attempt_store = credentials::NewPostgresAttemptStore(
      conn, cfg->auth.failed_logins_limit, cfg->auth.failed_logins_lockout_duration.value());
  auto lockout = std::make_unique<credentials::Lockout>(*attempt_store, SystemClock());
  auto credentials = std::make_unique<credentialAdapter>(*identities, *password_hasher);
  std::unique_ptr<credentials::Service> credential_service =
      credentials::NewService(*credentials, *lockout);
  // Who may hold a console session: asked at console sign-in and by the console guard.
  auto console_accounts = std::make_unique<consoleAccounts>(*identities, *realms);

  // Console administration of an app's end users.
  auto admin = std::make_unique<console::AdminService>(*apps, *identities, *sessions, *emails,
                                                       *identity_events, *emails);
  auto admin_tx = std::make_unique<adminTransactions>(*changes, *identities, *emails);
  admin->UseTransactions(*admin_tx);

  // The periodic clean-up, every CLEANUP_INTERVAL until shutdown: expired refresh
  // tokens, and the spent codes and tokens and finished deliveries and mail older than
  // RETENTION_PERIOD. Every replica runs it; their deletes skip each other's rows.
  std::unique_ptr<BackgroundJob> cleanup =
      session::StartRefreshTokenCleanup(background, *refresh_store, cfg->cleanup_interval.value());
  auto retention = std::make_unique<retentionSweep>(
      retentionTables{*code_store, *email_store, *webhook_store, *mail_store},
      cfg->retention_period.value());
  std::unique_ptr<BackgroundJob> retention_job = StartPeriodic(
      background, cfg->cleanup_interval.value(),
      [&sweep = *retention](const Context& ctx) { (void)sweep.Run(ctx, SystemClock().Now()); });

  // The verification and reset pages, parsed once, and what their handlers need.
  Result<std::unique_ptr<email::Pages>> email_pages = email::NewPages();
  if (!email_pages.ok()) {
    log.Error("Failed to parse email pages", {logs::Err(email_pages.status())});
    return 1;
  }
  auto verify_marker = std::make_unique<verifyMarker>(*identities);
  auto reset_apps = std::make_unique<resetAppDirectory>(*apps);
  auto reset_identities = std::make_unique<resetIdentityLocator>(*identities);
  auto password_resetter = std::make_unique<passwordResetter>(*identities, *emails, *changes);

  // The hosted sign-in and registration pages, parsed once.
  Result<std::unique_ptr<oauth::Pages>> pages = oauth::NewPages();
  if (!pages) {
    log.Error("Failed to parse page templates", {logs::Err(pages.status())});
    return 1;
  }
  // What the identity endpoints add to the identity service: ending sessions and webhooks.
  auto self_account_eraser = std::make_unique<selfAccountEraser>(*identities);
  auto app_password_changer = std::make_unique<appPasswordChanger>(*identities, *emails, *changes);
  auto app_identity_eraser = std::make_unique<appIdentityEraser>(*identities, *changes);
  // The current-password checks of the three routes count toward the sign-in lockout.
  auto password_lockout =
      std::make_unique<passwordLockout>(*identities, *credential_service, *self_account_eraser,
                                        *app_password_changer, *app_identity_eraser);

  // Rate limits per client address for each group of password routes (burst twice the rate),
  // shared by every server on the database like the lockout. Buckets full again are forgotten
  // every 5 minutes.
  // A copy of the buckets in this process answers a client that this server alone has seen use
  // up its bucket, without a database statement; it keeps the most recent 100,000 keys (about
  // 10 MB).
  const auto per_ip = static_cast<double>(std::max<int64_t>(cfg->limits.rate_limit_per_ip, 0));
  std::unique_ptr<ratelimit::BucketStore> shared_ip_buckets =
      ratelimit::NewPostgresBucketStore(conn, "ip", per_ip, 2 * per_ip);
  std::unique_ptr<ratelimit::BucketStore> ip_buckets =
      ratelimit::NewLocalFirstBucketStore(*shared_ip_buckets, per_ip, 2 * per_ip, 100'000);
  std::unique_ptr<BackgroundJob> bucket_cleanup = StartPeriodic(
      background, std::chrono::minutes(5),
      [&ip = *ip_buckets, &mail = *mail_buckets, &log](const Context& ctx) {
        for (ratelimit::BucketStore* buckets : {&ip, &mail}) {
          if (Status s = buckets->Cleanup(ctx, SystemClock().Now()); !s.ok() && !ctx.Cancelled()) {
            log.Error("Failed to clean the rate-limit buckets", {logs::Err(s)});
          }
        }
      });
  const auto limited = [&](std::string group, server::Handle handle,
                           metrics::Counter* also_count = nullptr) {
    return ratelimit::Limit(*ip_buckets, SystemClock(), cfg->auth.trusted_proxy_hops,
                            std::move(group), std::move(handle), also_count);
  };
  metrics::Counter* login_limited = &metrics::LoginAttempts(metrics::kLoginRateLimited);
  // A client this process already knows to be past its rate is answered on the I/O thread, as
  // the route's limit would answer it; wrapped as the route is (request log, metrics).
  const auto rate_gate = [&](std::string group, std::string label,
                             metrics::Counter* also_count = nullptr) {
    server::Gate gate = ratelimit::LimitGate(
        *ip_buckets, SystemClock(), cfg->auth.trusted_proxy_hops, std::move(group), also_count);
    gate.refused = wrapped(std::move(gate.refused), std::move(label));
    return gate;
  };

  // --- Routes, in the order of the route table. Bare routes are neither logged nor counted;
  //     every other route goes through wrapped() with its label.
  server::Router router;
  router.GET("/swagger/*filepath", server::SwaggerHandle(docs::SwaggerJSON()));
  // The key set and discovery answer from bodies built in memory and never block: they run on
  // the I/O threads, so no queue of slower requests stands in front of them.
  router.GET("/.well-known/jwks.json",
             wrapped(token::JWKSHandler({keys->access.get(), keys->webhook.get()}),
                     "/.well-known/jwks.json"),
             server::Dispatch::kInline);
  router.GET("/.well-known/openid-configuration",
             wrapped(token::DiscoveryHandler(cfg->auth.issuer, cfg->base_url),
                     "/.well-known/openid-configuration"),
             server::Dispatch::kInline);
  router.GET("/.well-known/oauth-authorization-server",
             wrapped(token::DiscoveryHandler(cfg->auth.issuer, cfg->base_url),
                     "/.well-known/oauth-authorization-server"),
             server::Dispatch::kInline);
  // Hosted sign-in and registration pages, then the pages the emailed links open.
  router.GET("/authorize", wrapped(oauth::AuthorizeHandler(*apps, **pages), "/authorize"));
  // A sign-in past its client's rate is refused first, then one that finds the hashing queue
  // full, before its lockout or anything else is asked.
  auto sign_in_gates = [&](const std::string& label) {
    return std::vector<server::Gate>{
        rate_gate("sign-in", label, login_limited),
        session::SignInGate(*credential_service, [label](server::Handle refusal) {
          return wrapped(std::move(refusal), label);
        })};
  };
  router.POST("/authorize",
              wrapped(limited("sign-in",
                              oauth::SubmitAuthorizeHandler(*apps, *credential_service, *codes,
                                                            **pages, cfg->auth.trusted_proxy_hops),
                              login_limited),
                      "/authorize"),
              sign_in_gates("/authorize"));
  router.GET("/register", wrapped(oauth::RegisterHandler(*apps, **pages), "/register"));
  router.POST(
      "/register",
      wrapped(limited("registration", oauth::SubmitRegisterHandler(*apps, *identities, **pages)),
              "/register"),
      {rate_gate("registration", "/register")});
  router.GET("/reset-password",
             wrapped(email::ResetPasswordFormHandler(**email_pages), "/reset-password"));
  router.POST("/reset-password",
              wrapped(limited("recovery", email::SubmitResetPasswordHandler(**email_pages, *emails,
                                                                            *password_resetter)),
                      "/reset-password"),
              {rate_gate("recovery", "/reset-password")});
  router.GET("/verify-email",
             wrapped(email::VerifyEmailFormHandler(**email_pages), "/verify-email"));
  router.POST("/verify-email",
              wrapped(limited("recovery", email::SubmitVerifyEmailHandler(**email_pages, *emails,
                                                                          *verify_marker)),
                      "/verify-email"),
              {rate_gate("recovery", "/verify-email")});
  auto app_keys = std::make_unique<appKeyAuthenticator>(*api_keys);
  // The token endpoint's refresh grant is the app refresh's rotation; ID tokens are signed with
  // the access-token key and live as long as an access token.
  auto token_revocations = std::make_unique<oauth::StoreRevocations>(*refresh_store);
  const auto access_ttl =
      std::chrono::duration_cast<std::chrono::seconds>(cfg->auth.access_expiry.value());
  auto id_tokens = std::make_unique<oauth::SignerIDTokens>(*keys->access, *identities, access_ttl,
                                                           SystemClock());
  const oauth::TokenEndpoint token_endpoint{
      *app_keys,          *apps,     *codes, *app_sessions, *refresh_service, *id_tokens,
      *token_revocations, access_ttl};
  router.POST("/api/v1/token", wrapped(oauth::TokenHandler(token_endpoint), "/api/v1/token"));
  router.POST("/oauth/revoke", wrapped(oauth::RevokeHandler(token_endpoint), "/oauth/revoke"));
  const auto userinfo = [&] {
    return wrapped(oauth::UserInfoHandler(*keys->verifier, *identities, cfg->auth.console_audience),
                   "/userinfo");
  };
  router.GET("/userinfo", userinfo());
  router.POST("/userinfo", userinfo());
  router.GET("/api/v1/health", server::Health, server::Dispatch::kInline);
  router.POST(
      "/api/v1/register",
      wrapped(limited("registration", identity::RegisterHandler(*identities)), "/api/v1/register"),
      {rate_gate("registration", "/api/v1/register")});
  router.POST("/api/v1/verify-email",
              wrapped(limited("recovery", email::VerifyHandler(*emails, *verify_marker)),
                      "/api/v1/verify-email"),
              {rate_gate("recovery", "/api/v1/verify-email")});
  router.POST("/api/v1/forgot-password",
              wrapped(limited("recovery", email::ForgotPasswordHandler(*reset_apps,
                                                                       *reset_identities, *emails)),
                      "/api/v1/forgot-password"),
              {rate_gate("recovery", "/api/v1/forgot-password")});
  router.POST("/api/v1/reset-password",
              wrapped(limited("recovery", email::ResetPasswordHandler(*emails, *password_resetter)),
                      "/api/v1/reset-password"),
              {rate_gate("recovery", "/api/v1/reset-password")});
  // The JSON API under /api/v1 (registration, login and refresh, console account, apps, keys,
  // realms, identity administration, sessions, app-mode self-service) is registered here.
  router.POST("/api/v1/login",
              wrapped(limited("sign-in",
                              session::LoginHandler(*credential_service, *console_accounts,
                                                    *keys->access, cfg->auth, *refresh_store),
                              login_limited),
                      "/api/v1/login"),
              sign_in_gates("/api/v1/login"));
  router.POST("/api/v1/refresh",
              wrapped(session::RefreshHandler(*refresh_service, *app_keys), "/api/v1/refresh"));
  // The console account's own routes, its apps, their API keys and end users, and its realms:
  // behind the console guard.
  const auto console_route = [&](server::Handle handle, std::string label) {
    return wrapped(auth::JWTAuth(*keys->verifier, *console_accounts, cfg->auth.console_audience,
                                 cfg->auth.trusted_proxy_hops, std::move(handle)),
                   std::move(label));
  };
  router.GET("/api/v1/me", console_route(identity::MeHandler(*identities), "/api/v1/me"));
  router.DELETE("/api/v1/me",
                console_route(identity::DeleteMeHandler(*password_lockout), "/api/v1/me"));
  router.POST("/api/v1/apps", console_route(registry::CreateAppHandler(*apps), "/api/v1/apps"));
  router.GET("/api/v1/apps", console_route(registry::ListAppsHandler(*apps), "/api/v1/apps"));
  router.GET("/api/v1/apps/:id", console_route(registry::GetAppHandler(*apps), "/api/v1/apps/id"));
  router.PATCH("/api/v1/apps/:id",
               console_route(registry::UpdateAppHandler(*apps), "/api/v1/apps/id"));
  router.DELETE("/api/v1/apps/:id",
                console_route(registry::DeleteAppHandler(*apps), "/api/v1/apps/id"));
  router.POST("/api/v1/apps/:id/keys",
              console_route(registry::CreateKeyHandler(*api_keys), "/api/v1/apps/id/keys"));
  router.GET("/api/v1/apps/:id/keys",
             console_route(registry::ListKeysHandler(*api_keys), "/api/v1/apps/id/keys"));
  router.DELETE("/api/v1/apps/:id/keys/:keyId",
                console_route(registry::RevokeKeyHandler(*api_keys), "/api/v1/apps/id/keys/id"));
  router.GET("/api/v1/apps/:id/webhook-deliveries",
             console_route(webhook::ListDeliveriesHandler(*apps, *webhooks),
                           "/api/v1/apps/id/webhook-deliveries"));
  router.GET("/api/v1/apps/:id/webhook-deliveries/:deliveryId",
             console_route(webhook::GetDeliveryHandler(*apps, *webhooks),
                           "/api/v1/apps/id/webhook-deliveries/id"));
  router.POST("/api/v1/apps/:id/webhook-deliveries/:deliveryId/retry",
              console_route(webhook::RetryDeliveryHandler(*apps, *webhooks),
                            "/api/v1/apps/id/webhook-deliveries/id/retry"));
  router.GET("/api/v1/realms",
             console_route(registry::ListRealmsHandler(*realms), "/api/v1/realms"));
  router.GET("/api/v1/realms/:id",
             console_route(registry::GetRealmHandler(*realms), "/api/v1/realms/id"));
  router.PATCH("/api/v1/realms/:id",
               console_route(registry::PatchRealmHandler(*realms), "/api/v1/realms/id"));
  router.DELETE("/api/v1/realms/:id",
                console_route(registry::DeleteRealmHandler(*realms), "/api/v1/realms/id"));
  router.GET("/api/v1/apps/:id/identities",
             console_route(console::ListIdentitiesHandler(*admin), "/api/v1/apps/id/identities"));
  router.POST("/api/v1/apps/:id/identities",
              console_route(console::CreateIdentityHandler(*admin), "/api/v1/apps/id/identities"));
  router.PATCH(
      "/api/v1/apps/:id/identities/:identityId",
      console_route(console::UpdateIdentityHandler(*admin), "/api/v1/apps/id/identities/id"));
  router.DELETE(
      "/api/v1/apps/:id/identities/:identityId",
      console_route(console::DeleteIdentityHandler(*admin), "/api/v1/apps/id/identities/id"));
  router.POST("/api/v1/apps/:id/identities/:identityId/verification-email",
              console_route(console::ResendVerificationHandler(*admin),
                            "/api/v1/apps/id/identities/id/verification-email"));
  router.POST("/api/v1/apps/:id/identities/:identityId/password",
              console_route(console::ResetPasswordHandler(*admin),
                            "/api/v1/apps/id/identities/id/password"));
  router.DELETE("/api/v1/apps/:id/identities/:identityId/sessions",
                console_route(console::RevokeSessionsHandler(*admin),
                              "/api/v1/apps/id/identities/id/sessions"));
  // Sessions: a console token, or an app's key with its user's token.
  const auto sessions_route = [&](server::Handle handle, std::string label) {
    return wrapped(auth::SessionsAuth(*keys->verifier, *app_keys, *console_accounts,
                                      cfg->auth.console_audience, cfg->auth.trusted_proxy_hops,
                                      std::move(handle)),
                   std::move(label));
  };
  router.GET("/api/v1/sessions",
             sessions_route(session::ListSessionsHandler(*sessions), "/api/v1/sessions"));
  router.DELETE("/api/v1/sessions",
                sessions_route(session::RevokeOtherSessionsHandler(*sessions), "/api/v1/sessions"));
  router.DELETE(
      "/api/v1/sessions/:familyId",
      sessions_route(session::RevokeSessionHandler(*sessions), "/api/v1/sessions/family"));
  // App-mode self-service: an app's key with its user's token.
  const auto app_mode_route = [&](server::Handle handle, std::string label) {
    return wrapped(auth::AppModeAuth(*keys->verifier, *app_keys, cfg->auth.trusted_proxy_hops,
                                     std::move(handle)),
                   std::move(label));
  };
  router.GET("/api/v1/me/profile",
             app_mode_route(identity::SelfGetProfileHandler(*identities), "/api/v1/me/profile"));
  router.PUT("/api/v1/me/profile",
             app_mode_route(identity::SelfSetProfileHandler(*identities), "/api/v1/me/profile"));
  router.PUT(
      "/api/v1/me/password",
      wrapped(limited("password-change",
                      auth::AppModeAuth(*keys->verifier, *app_keys, cfg->auth.trusted_proxy_hops,
                                        identity::SelfChangePasswordHandler(*password_lockout))),
              "/api/v1/me/password"),
      {rate_gate("password-change", "/api/v1/me/password")});
  router.DELETE(
      "/api/v1/me/account",
      app_mode_route(identity::SelfEraseAccountHandler(*password_lockout), "/api/v1/me/account"));

  // Metrics, static files and the single-page fallback come last.
  router.GET("/metrics", server::FromStdlib(metrics::Handler()));
  router.GET("/static/*filepath",
             server::StaticFilesHandler(std::string(kFrontendDir) + "/static"));
  // The console's pages never stand in for an API route: a client of the JSON API that asks
  // for a path that does not exist gets a JSON 404.
  router.SetFallback(
      [console = server::SinglePageFallbackHandler(std::string(kFrontendDir))](
          server::ResponseWriter& w, server::Request& r, const server::Params& params) {
        if (r.path == "/api" || r.path.starts_with("/api/")) {
          return server::WriteJSONError(w, 404, "not found");
        }
        console(w, r, params);
      });

  log.Info("Starting");
  server::RunServer(cfg->http, router, serverOptions(cfg->limits));
  // The server accepts nothing more; end the background work before anything it uses goes.
  stop->Cancel();
  bucket_cleanup->Stop();
  queue_gauges->Stop();
  webhook_worker->Stop();
  mail_worker->Stop();
  cleanup->Stop();
  retention_job->Stop();
  log.Info("Background work stopped");
  return 0;
}

}  // namespace
}  // namespace velmo::app

int main(int argc, char** argv) { return velmo::app::run(argc, argv); }
