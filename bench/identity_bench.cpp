// The cost of the password check through the identity service, against plain libxcrypt.
//
// 1. Throughput: Service::Authenticate with a right password on 2 threads, next to crypt_rn at
//    cost 10 on 2 threads, alternating rounds in one run; prints the ratio (target >= 0.95).
// 2. Timing: an unknown address against a wrong password, median of 50 each, interleaved;
//    prints both medians and their difference (target within 10 %).
//
// The store is an in-memory fake, so the figures measure the service and its hashing pool, not
// the database. Run from a Release build: build/release/bench/identity_bench
#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "identity/service.hpp"
#include "identity/testing.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::identity {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRealm = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kEmail = "ada@example.com";
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr int kThreads = 2;

// One identity; every other operation finds nothing.
class oneIdentityStore final : public Store {
 public:
  explicit oneIdentityStore(Identity identity) : identity_(std::move(identity)) {}
  Status Create(const Context&, const Identity&) override { return ErrEmailTaken; }
  Result<Identity> GetByID(const Context&, std::string_view) override { return ErrNotFound; }
  Result<Identity> GetByRealmEmail(const Context&, std::string_view realm_id,
                                   std::string_view email) override {
    if (realm_id == identity_.realm_id && email == identity_.email) return identity_;
    return ErrNotFound;
  }
  Result<Identity> GetInRealm(const Context&, std::string_view, std::string_view) override {
    return ErrNotFound;
  }
  Result<std::vector<Identity>> ListByRealm(const Context&, std::string_view) override {
    return std::vector<Identity>{};
  }
  Result<Page> SearchByRealm(const Context&, std::string_view, const PageQuery&) override {
    return Page{};
  }
  Result<Identity> UpdateEmail(const Context&, std::string_view, std::string_view,
                               std::string_view) override {
    return ErrNotFound;
  }
  Result<Identity> SetDisabled(const Context&, std::string_view, std::string_view, bool) override {
    return ErrNotFound;
  }
  Result<Identity> UpdatePassword(const Context&, std::string_view, std::string_view,
                                  std::string_view) override {
    return ErrNotFound;
  }
  Result<Identity> UpdateFullName(const Context&, std::string_view, std::string_view,
                                  std::string_view) override {
    return ErrNotFound;
  }
  Result<Identity> SetEmailVerified(const Context&, std::string_view, std::string_view) override {
    return ErrNotFound;
  }
  Status Delete(const Context&, std::string_view, std::string_view) override { return ErrNotFound; }

 private:
  Identity identity_;
};

// Runs `op` `per_thread` times on each of kThreads threads; returns operations per second.
template <typename Op>
double throughput(int per_thread, Op op) {
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) op();
    });
  }
  for (auto& t : threads) t.join();
  std::chrono::duration<double> took = Clock::now() - start;
  return kThreads * per_thread / took.count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int run(int rounds, int per_thread) {
  logs::SetSink([](std::string_view) {});  // failures log a line each; keep the output clean

  BcryptHasher hasher;  // production cost and pool width
  auto hash = hasher.Hash(kPassword);
  if (!hash.ok()) {
    std::fprintf(stderr, "hashing failed: %s\n", hash.status().text().c_str());
    return 1;
  }
  Identity ada;
  ada.id = NewUUID();
  ada.realm_id = kRealm;
  ada.email = kEmail;
  ada.password_hash = *hash;
  oneIdentityStore store(ada);
  testing::OpenRealms realms;
  testing::SilentNotifier notifier;
  testing::SilentEvents events;
  Service service(store, realms, notifier, events, SystemClock(), hasher);
  const Context ctx;
  const std::string password(kPassword);

  std::printf("bcrypt cost %d, hashing pool width %u, %d threads, %d checks per thread per round\n",
              kBcryptCost, hasher.parallelism(), kThreads, per_thread);

  // 1. Throughput, alternating so that load from elsewhere falls on both sides alike.
  std::vector<double> raw_rates, service_rates, ratios;
  for (int r = 0; r < rounds; ++r) {
    double raw = throughput(per_thread, [&] {
      thread_local auto data = std::make_unique<crypt_data>();
      const char* out = crypt_rn(password.c_str(), hash->c_str(), data.get(), sizeof(crypt_data));
      if (out == nullptr || *hash != out) std::abort();
    });
    double svc = throughput(per_thread, [&] {
      if (!service.Authenticate(ctx, kRealm, kEmail, password).ok()) std::abort();
    });
    raw_rates.push_back(raw);
    service_rates.push_back(svc);
    ratios.push_back(svc / raw);
    std::printf("  round %d: raw crypt_rn %.2f/s, Service::Authenticate %.2f/s, ratio %.3f\n",
                r + 1, raw, svc, svc / raw);
  }
  std::printf(
      "throughput: raw %.2f/s, service %.2f/s (medians); ratio median %.3f "
      "(target >= 0.95)\n",
      median(raw_rates), median(service_rates), median(ratios));

  // 2. Unknown address against wrong password, one call at a time, interleaved.
  constexpr int kSamples = 50;
  std::vector<double> unknown, wrong;
  for (int i = 0; i < kSamples; ++i) {
    for (int which = 0; which < 2; ++which) {
      auto start = Clock::now();
      Result<Identity> r = which == 0
                               ? service.Authenticate(ctx, kRealm, "nobody@example.com", password)
                               : service.Authenticate(ctx, kRealm, kEmail, "wrong password");
      std::chrono::duration<double, std::milli> took = Clock::now() - start;
      if (!Is(r, ErrInvalidCredentials)) std::abort();
      (which == 0 ? unknown : wrong).push_back(took.count());
    }
  }
  double mu = median(unknown), mw = median(wrong);
  std::printf(
      "timing: unknown address median %.2f ms, wrong password median %.2f ms, "
      "difference %.2f ms (%.1f %%; target within 10 %%)\n",
      mu, mw, mu - mw, 100.0 * (mu - mw) / mw);
  logs::ResetSink();
  return 0;
}

}  // namespace
}  // namespace velmo::identity

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  int per_thread = argc > 2 ? std::atoi(argv[2]) : 20;
  return velmo::identity::run(rounds, per_thread);
}
