// The server's password hashing kept busy, as a flood of sign-ins keeps it: a BcryptHasher with
// the production cost, pool width and thread priority, with more checks always waiting than it
// runs at once. bench/login_flood.sh runs it beside the reference server, so the reference pays
// for the same hashing the server does during its flood.
//
//   hashing_load SECONDS   prints "hashed N/s" when done
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "identity/password.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SECONDS\n", argv[0]);
    return 2;
  }
  const auto seconds = std::chrono::seconds(std::atoi(argv[1]));
  const velmo::identity::BcryptHasher hasher;  // production cost, width and priority
  const auto hash = hasher.Hash("hashing-load-password");
  if (!hash.ok()) {
    std::fprintf(stderr, "hashing failed: %s\n", hash.status().text().c_str());
    return 1;
  }
  std::atomic<long> checks{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  // Two more callers than hashing threads: a check is always waiting, as in a full queue.
  for (unsigned i = 0; i < hasher.parallelism() + 2; ++i) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        (void)hasher.Compare(*hash, "wrong password");
        checks.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(seconds);
  stop.store(true);
  for (auto& t : callers) t.join();
  std::printf("hashed %.1f/s\n",
              static_cast<double>(checks.load()) / std::chrono::duration<double>(seconds).count());
  return 0;
}
