// bcrypt password hashing over libxcrypt, bounded to the machine's cores.
//
// bcrypt is deliberately slow (tens of milliseconds at cost 10). Every call is run by one of a
// fixed number of hashing threads, no more than the cores, so a burst of sign-ins queues here
// instead of taking every worker thread's CPU away from other requests; the queue is bounded, and
// a call that finds it full fails at once rather than wait. The hashing threads run at a lower CPU
// priority than the rest of the process: they have the cores when nothing else wants them, and
// a request arriving during a flood of sign-ins is served at once instead of waiting for the
// hashes' time slices.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/admission.hpp"
#include "base/error.hpp"

namespace velmo::identity {

// The cost every stored password is hashed with.
inline constexpr int kBcryptCost = 10;
// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;
// The shortest password an identity may be given, in characters (code points).
inline constexpr size_t kMinPasswordCharacters = 8;

// The one password policy. OK when `password` may become an identity's password: at least
// kMinPasswordCharacters characters, at most kMaxPasswordBytes bytes and no NUL byte; otherwise
// ErrPasswordPolicy. Every path that sets a password (registration, reset, change, console
// administration, velmo-admin) checks it before anything is consumed or written. A password
// compared with a stored hash is not held to it.
Status CheckNewPassword(std::string_view password);

// Hashes passwords and checks them against stored hashes. Implementations are safe for concurrent
// use; calls may block while other hashes are in progress.
class PasswordHasher {
 public:
  virtual ~PasswordHasher() = default;

  // Returns a new salted hash of `password`. Fails with ErrPasswordTooLong (over 72 bytes),
  // ErrPasswordHasNul, or ErrHashFailed.
  virtual Result<std::string> Hash(std::string_view password) const = 0;

  // OK when `password` produces `hash`. Fails with ErrPasswordMismatch, ErrHashMalformed (not a
  // bcrypt hash), ErrPasswordTooLong or ErrPasswordHasNul. The comparison is constant-time.
  virtual Status Compare(std::string_view hash, std::string_view password) const = 0;

  // True when a Hash or Compare started now would fail with ErrHashOverloaded: callers ask first,
  // so that work done before hashing (a database read) is skipped under overload. Hash and
  // Compare may still fail with ErrHashOverloaded when others got in between.
  virtual bool Overloaded() const { return false; }

  // A place for one request on its way to a password check, asked before any of the request's
  // other work: at most as many are held at once as checks may run and wait, so a burst that
  // finds the queue full is refused without touching anything else. Unbounded by default.
  virtual Admission Admit() const { return Admission::Unbounded(); }
};

// bcrypt through libxcrypt. Makes "$2b$" hashes; verifies "$2a$", "$2b$" and "$2y$" hashes of any
// cost, so hashes made by other systems can be imported.
class BcryptHasher final : public PasswordHasher {
 public:
  // `cost` is the log2 work factor of new hashes (4..31; production uses kBcryptCost, tests may go
  // lower). At most `parallelism` hashes run at once; 0 means the number of cores. At most
  // `queue_limit` more wait for a slot; beyond that Hash and Compare fail with ErrHashOverloaded
  // (also exposed as the gauge velmo_password_queue_depth).
  // The hashing threads start here and are joined by the destructor.
  explicit BcryptHasher(int cost = kBcryptCost, unsigned parallelism = 0,
                        size_t queue_limit = std::numeric_limits<size_t>::max());
  ~BcryptHasher() override;
  BcryptHasher(const BcryptHasher&) = delete;
  BcryptHasher& operator=(const BcryptHasher&) = delete;

  Result<std::string> Hash(std::string_view password) const override;
  Status Compare(std::string_view hash, std::string_view password) const override;
  bool Overloaded() const override;
  Admission Admit() const override;

  int cost() const { return cost_; }
  unsigned parallelism() const { return parallelism_; }

 private:
  int cost_;
  unsigned parallelism_;
  size_t admit_limit_;                       // slots plus the queue
  mutable std::atomic<size_t> admitted_{0};  // calls running or waiting
  mutable std::atomic<size_t> gated_{0};     // requests holding an Admit place

  // Runs `job` on a hashing thread and waits for it.
  void runOnHashingThread(const std::function<void()>& job) const;
  void hashingLoop();

  mutable std::mutex mu_;
  mutable std::condition_variable work_;
  mutable std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                           // guarded by mu_
  // Declared last: started once everything they use exists, joined first.
  std::vector<std::thread> threads_;
};

}  // namespace velmo::identity
