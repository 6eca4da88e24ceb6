// Pool throughput: a single-row indexed SELECT through db::Connection from N threads.
// bench/db_pool.sh runs it next to `pgbench -M prepared` with the same statement and prints the
// ratio; run it from there (or by hand: db_pool_bench URL THREADS SECONDS ROWS).
//
// Each thread loops QueryRow + Scan on the shared pool (pool_max_conns = THREADS), so the figure
// includes the pool's hand-out, the prepared-statement cache and the result scan.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "servicekit/db/connection.hpp"

namespace {

using namespace velmo;

constexpr std::string_view kSelect = "SELECT v FROM bench_pool WHERE id = $1";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: db_pool_bench URL THREADS SECONDS ROWS\n");
    return 2;
  }
  const std::string url = argv[1];
  const int threads = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  const int rows = std::atoi(argv[4]);
  const std::string sep =
      url.find("://") == std::string::npos ? " " : (url.find('?') == std::string::npos ? "?" : "&");
  auto pool = db::NewPostgresPool(url + sep + "pool_max_conns=" + std::to_string(threads));
  if (!pool.ok()) {
    std::fprintf(stderr, "pool: %s\n", pool.status().text().c_str());
    return 1;
  }
  db::Connection& conn = **pool;
  const Context ctx;

  // Open every connection and prepare the statement before the clock starts, as pgbench does.
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int64_t> total{0}, errors{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      std::uniform_int_distribution<int> pick(1, rows);
      std::string v;
      // Warm-up: every thread holds one connection (so all are open) and runs the statement
      // once on it (so it is prepared there).
      {
        auto tx = conn.Begin(ctx);
        if (tx.ok()) {
          (void)(*tx)->QueryRow(ctx, kSelect, {pick(rng)}).Scan(v);
          ready.fetch_add(1);
          while (ready.load() < threads) std::this_thread::yield();
          (*tx)->Close();
        }
      }
      while (!go.load()) std::this_thread::yield();
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        Status s = conn.QueryRow(ctx, kSelect, {pick(rng)}).Scan(v);
        if (s.ok()) {
          ++n;
        } else {
          errors.fetch_add(1);
        }
      }
      total.fetch_add(n);
    });
  }
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop.store(true);
  for (auto& w : workers) w.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("threads=%d queries=%lld errors=%lld qps=%.1f\n", threads,
              static_cast<long long>(total.load()), static_cast<long long>(errors.load()),
              static_cast<double>(total.load()) / elapsed);
  return errors.load() == 0 ? 0 : 1;
}
