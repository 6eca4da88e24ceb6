// What the shared lockout adds to a login, against the login's own cost: one bcrypt hash.
//
// A login reserves its check in the lockout (one upsert in login_attempt) and records its end
// (another). Rounds alternate, so that load from elsewhere falls on both sides alike:
//   - bcrypt: crypt_rn of a cost-10 hash, as the password check does;
//   - shared lockout: Lockout::Begin and the attempt's end over the PostgreSQL store, for keys
//     taken in turn from a set of 1000 (half the ends failures, under a limit never reached);
//   - in-process lockout: the same over the memory table, the figure before the table was shared.
// Prints the mean time of each and shared / bcrypt (target: under 5 %).
//
// Run it through bench/lockout.sh, or by hand from the repository root (the migrations are read
// from db/migrations and applied to the database): lockout_bench URL SECONDS
#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "credentials/lockout.hpp"
#include "credentials/postgres_attempt_store.hpp"
#include "identity/password.hpp"
#include "servicekit/db/connection.hpp"

namespace velmo::credentials {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kRealm = "11111111-1111-4111-8111-111111111111";
constexpr int kKeys = 1000;
constexpr auto kRound = std::chrono::milliseconds(500);

// Runs `op` for one round; the mean time of one call, in microseconds.
double meanMicros(const std::function<void(int)>& op) {
  int n = 0;
  const auto start = Steady::now();
  auto now = start;
  for (; now - start < kRound; now = Steady::now()) op(n++);
  return std::chrono::duration<double, std::micro>(now - start).count() / n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(const std::string& url, int seconds) {
  auto pool = db::NewPostgresPool(url);
  if (!pool.ok()) {
    std::fprintf(stderr, "pool: %s\n", pool.status().text().c_str());
    return 1;
  }
  const Context ctx;
  if (Status s = db::RunPostgresMigrations(ctx, **pool); !s.ok()) {
    std::fprintf(stderr, "migrations: %s\n", s.text().c_str());
    return 1;
  }
  // A limit never reached: every check goes to the store, none is refused.
  constexpr int64_t kNeverLocks = int64_t{1} << 40;
  std::unique_ptr<AttemptStore> shared_store =
      NewPostgresAttemptStore(**pool, kNeverLocks, std::chrono::minutes(10));
  std::unique_ptr<AttemptStore> memory_store =
      NewMemoryAttemptStore(kNeverLocks, std::chrono::minutes(10), 100'000);
  Lockout shared(*shared_store, SystemClock(), std::chrono::nanoseconds::zero());
  Lockout memory(*memory_store, SystemClock(), std::chrono::nanoseconds::zero());
  std::vector<std::string> emails;
  for (int i = 0; i < kKeys; ++i) emails.push_back("user" + std::to_string(i) + "@example.com");

  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", identity::kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    std::fprintf(stderr, "crypt_gensalt_rn failed\n");
    return 1;
  }
  auto data = std::make_unique<crypt_data>();
  const std::string hash = crypt_rn("correct horse battery", salt, data.get(), sizeof(crypt_data));

  const auto login = [&](Lockout& lockout, int i) {
    Result<Lockout::Attempt> a =
        lockout.Begin(ctx, "203.0.113.7", kRealm, emails[static_cast<size_t>(i % kKeys)]);
    if (!a.ok()) {
      std::fprintf(stderr, "lockout: %s\n", a.status().text().c_str());
      std::exit(1);
    }
    if (i % 2 == 0) a->Succeeded();  // otherwise it ends as a failure
  };

  std::printf("bcrypt cost %d; %d keys; rounds of %lld ms for %d s\n", identity::kBcryptCost, kKeys,
              static_cast<long long>(kRound.count()), seconds);
  std::vector<double> bcrypt, with_shared, with_memory, ratios;
  const auto until = Steady::now() + std::chrono::seconds(seconds);
  for (int r = 1; Steady::now() < until; ++r) {
    bcrypt.push_back(meanMicros([&](int) {
      const char* out = crypt_rn("wrong password", hash.c_str(), data.get(), sizeof(crypt_data));
      if (out == nullptr) std::abort();
    }));
    with_shared.push_back(meanMicros([&](int i) { login(shared, i); }));
    with_memory.push_back(meanMicros([&](int i) { login(memory, i); }));
    ratios.push_back(with_shared.back() / bcrypt.back());
    std::printf(
        "  round %d: bcrypt %.0f us, shared lockout %.1f us, in-process %.2f us, "
        "shared/bcrypt %.2f %%\n",
        r, bcrypt.back(), with_shared.back(), with_memory.back(), 100 * ratios.back());
  }
  std::printf(
      "medians: bcrypt %.0f us per hash; shared lockout %.1f us per login (in-process "
      "%.2f us); shared/bcrypt %.2f %% (target under 5 %%)\n",
      median(bcrypt), median(with_shared), median(with_memory), 100 * median(ratios));
  return 0;
}

}  // namespace
}  // namespace velmo::credentials

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lockout_bench URL SECONDS\n");
    return 2;
  }
  return velmo::credentials::run(argv[1], std::atoi(argv[2]));
}
