// velmo-admin: operator commands against the service's database.
//
//   velmo-admin create-console-realm [--name NAME]
//   velmo-admin create-console-account --email EMAIL [--realm REALM_ID]
//   velmo-admin first-run [--config FILE]
//   velmo-admin rotate-signing-key --ring access|webhook
//   velmo-admin list-signing-keys
//
// The database is DATABASE_URL from the environment; first-run reads the server's configuration
// file (.env by default) as the server does. Every command first brings the schema up to date
// (db/migrations, relative to the working directory), as the server does at start.
// The password of a new account is read from the environment variable VELMO_ADMIN_PASSWORD when
// set, otherwise from standard input (one line; not echoed on a terminal). It is never taken
// from the command line, where other users of the machine could read it.
// The signing-key commands read KEY_ENCRYPTION_KEY (to seal a new key as the servers do), and
// KEY_PUBLISH_AHEAD, JWT_ACCESS_EXPIRY and KEY_RELOAD_INTERVAL only to show when a key moves on;
// the servers decide that with their own settings.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "admin/admin.hpp"
#include "app/config.hpp"
#include "base/encoding.hpp"
#include "identity/password.hpp"
#include "servicekit/config/duration.hpp"
#include "servicekit/db/connection.hpp"
#include "servicekit/logs/logger.hpp"
#include "signingkey/postgres_store.hpp"
#include "signingkey/service.hpp"

namespace {

using namespace velmo;

constexpr const char* kUsage =
    "usage:\n"
    "  velmo-admin create-console-realm [--name NAME]\n"
    "      prints the Console Realm's id, creating the realm when there is none\n"
    "  velmo-admin create-console-account --email EMAIL [--realm REALM_ID]\n"
    "      creates a console account; the password comes from VELMO_ADMIN_PASSWORD or, when\n"
    "      that is not set, from standard input\n"
    "  velmo-admin first-run [--config FILE]\n"
    "      reads the server's configuration (default .env) and prints the console's address;\n"
    "      when no console account exists it creates one (VELMO_ADMIN_EMAIL, default\n"
    "      admin@localhost) and prints its generated password, this once\n"
    "  velmo-admin rotate-signing-key --ring access|webhook\n"
    "      stages a new signing key, which signs once it has been published for\n"
    "      KEY_PUBLISH_AHEAD; prints its key id\n"
    "  velmo-admin list-signing-keys\n"
    "  velmo-admin --help\n"
    "environment: DATABASE_URL (required, except for first-run, which reads it like the\n"
    "server), VELMO_ADMIN_PASSWORD, VELMO_ADMIN_EMAIL, KEY_ENCRYPTION_KEY, KEY_PUBLISH_AHEAD,\n"
    "JWT_ACCESS_EXPIRY, KEY_RELOAD_INTERVAL\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

// The console's address as a person on this machine opens it.
std::string consoleAddress(const server::Config& http) {
  std::string host = http.listen_address;
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") host = "localhost";
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(http.port) + "/";
}

std::string readPassword() {
  if (const char* p = std::getenv("VELMO_ADMIN_PASSWORD")) return p;
  const bool tty = isatty(STDIN_FILENO) != 0;
  termios old{};
  if (tty) {
    std::cerr << "Password: " << std::flush;
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::cerr << "\n";
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int fail(std::string_view what, const Status& s) {
  std::cerr << "velmo-admin: " << what << ": " << s.message() << "\n";
  return 1;
}

// A duration from the environment, or `fallback` when unset.
Result<std::chrono::nanoseconds> envDuration(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  auto d = config::ParseDuration(v != nullptr && *v != '\0' ? std::string_view(v) : fallback);
  if (!d) return d.status().Wrap(name);
  return d->value();
}

// The signing-key service as the servers build it, from the environment.
int withSigningKeys(db::Connection& pool, const std::function<int(signingkey::Service&)>& command) {
  std::optional<signingkey::Sealer> sealer;
  if (const char* kek = std::getenv("KEY_ENCRYPTION_KEY"); kek != nullptr && *kek != '\0') {
    auto s = signingkey::Sealer::FromBase64(kek);
    if (!s) return fail("reading KEY_ENCRYPTION_KEY", s.status());
    sealer.emplace(std::move(*s));
  } else {
    std::cerr << "velmo-admin: KEY_ENCRYPTION_KEY is not set; a new key is stored unencrypted\n";
  }
  auto ahead = envDuration("KEY_PUBLISH_AHEAD", "1h");
  auto access = envDuration("JWT_ACCESS_EXPIRY", "5m");
  auto reload = envDuration("KEY_RELOAD_INTERVAL", "30s");
  for (const auto* d : {&ahead, &access, &reload}) {
    if (!d->ok()) return fail("reading the environment", d->status());
  }
  signingkey::postgresStore store(pool);
  signingkey::Service service(store, sealer ? &*sealer : nullptr, "velmo-admin",
                              signingkey::Lifetimes{*ahead, *access + *reload});
  return command(service);
}

std::string when(const std::optional<TimePoint>& t) { return t ? FormatRFC3339Nano(*t) : "-"; }

int listSigningKeys(signingkey::Service& keys) {
  auto list = keys.List(Context());
  if (!list) return fail("listing the signing keys", list.status());
  std::cout << "ring\tstate\tkid\tsealed\tcreated\tpromoted\tretired\tnext change\n";
  for (const signingkey::KeyInfo& k : *list) {
    std::cout << signingkey::RingName(k.key_ring) << "\t" << signingkey::StateName(k.key_state)
              << "\t" << k.key_id << "\t" << (k.sealed ? "yes" : "no") << "\t"
              << FormatRFC3339Nano(k.created) << "\t" << when(k.promoted) << "\t" << when(k.retired)
              << "\t"
              << (k.key_state == signingkey::State::kStaged    ? "current after " + when(k.due)
                  : k.key_state == signingkey::State::kRetired ? "removed after " + when(k.due)
                                                               : std::string("-"))
              << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  // Asking for help never touches the database.
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  // Nor does a command that does not exist.
  if (command != "first-run" && command != "create-console-realm" &&
      command != "create-console-account" && command != "rotate-signing-key" &&
      command != "list-signing-keys") {
    return usage();
  }
  std::map<std::string, std::string> flags;
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    if (!flag.starts_with("--") || i + 1 >= argc) return usage();
    flags[flag.substr(2)] = argv[++i];
  }
  for (const auto& [name, value] : flags) {
    if (name != "name" && name != "email" && name != "realm" && name != "config" && name != "ring")
      return usage();
  }

  if (command == "first-run") {
    const std::string path = flags.count("config") ? flags["config"] : ".env";
    std::optional<app::Config> cfg = app::newConfig(path);
    if (!cfg) return 1;
    const Context ctx;
    auto pool = db::NewPostgresPool(cfg->database.url);
    if (!pool.ok()) return fail("connecting to postgres", pool.status());
    if (Status s = db::RunPostgresMigrations(ctx, **pool); !s.ok()) {
      return fail("running migrations", s);
    }
    const char* email = std::getenv("VELMO_ADMIN_EMAIL");
    identity::BcryptHasher hasher(identity::kBcryptCost, 1);
    auto first = admin::EnsureFirstConsoleAccount(
        ctx, **pool, hasher, SystemClock(), email != nullptr && *email ? email : "admin@localhost");
    if (!first.ok()) return fail("creating the first console account", first.status());
    std::cout << "Web console: " << consoleAddress(cfg->http) << "\n";
    if (first->created) {
      // Printed to the operator's terminal, never logged; the server keeps only its hash.
      std::cout << "First console account (shown only this once; keep the password safe):\n"
                << "  email:    " << first->email << "\n"
                << "  password: " << first->password << "\n";
    }
    return 0;
  }

  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::cerr << "velmo-admin: DATABASE_URL is not set\n";
    return 2;
  }
  const Context ctx;
  auto pool = db::NewPostgresPool(url);
  if (!pool.ok()) return fail("connecting to postgres", pool.status());
  if (Status s = db::RunPostgresMigrations(ctx, **pool); !s.ok()) {
    return fail("running migrations", s);
  }

  if (command == "create-console-realm") {
    const std::string name = flags.count("name") ? flags["name"] : "Console";
    auto realm = admin::CreateConsoleRealm(ctx, **pool, name);
    if (!realm.ok()) return fail("creating the console realm", realm.status());
    std::cerr << (realm->created ? "created console realm " : "console realm already exists: ")
              << realm->id << "\n";
    std::cout << realm->id << "\n";
    return 0;
  }
  if (command == "create-console-account") {
    if (!flags.count("email") || flags["email"].empty()) return usage();
    const std::string password = readPassword();
    identity::BcryptHasher hasher(identity::kBcryptCost, 1);
    auto id = admin::CreateConsoleAccount(ctx, **pool, hasher, SystemClock(), flags["realm"],
                                          flags["email"], password);
    if (!id.ok()) return fail("creating the console account", id.status());
    std::cerr << "created console account " << flags["email"] << "\n";
    std::cout << *id << "\n";
    return 0;
  }
  if (command == "rotate-signing-key") {
    auto ring = signingkey::ParseRing(flags["ring"]);
    if (!ring) return usage();
    return withSigningKeys(**pool, [&](signingkey::Service& keys) {
      auto staged = keys.Stage(ctx, *ring);
      if (!staged) return fail("staging a signing key", staged.status());
      std::cerr << "staged key " << staged->key_id << " in ring " << flags["ring"]
                << "; it is published now and signs from " << when(staged->due) << "\n";
      std::cout << staged->key_id << "\n";
      return 0;
    });
  }
  if (command == "list-signing-keys") return withSigningKeys(**pool, listSigningKeys);
  return usage();
}
