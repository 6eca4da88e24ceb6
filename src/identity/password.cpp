#include "identity/password.hpp"

#include <crypt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "base/encoding.hpp"
#include "identity/errors.hpp"
#include "servicekit/metrics/security.hpp"

namespace velmo::identity {
namespace {

// bcrypt salts are 16 random bytes.
constexpr size_t kSaltBytes = 16;
constexpr size_t kBcryptHashLength = 60;

// How much lower the hashing threads' CPU priority is (a nice value; raising it needs no
// privilege). At 10 a hash gets about a tenth of a core that requests also want.
constexpr int kHashingNice = 10;

// The password as a C string, wiped when done: it is handed to a C interface.
class secretText {
 public:
  explicit secretText(std::string_view text) : text_(text) {}
  ~secretText() { explicit_bzero(text_.data(), text_.size()); }
  secretText(const secretText&) = delete;
  secretText& operator=(const secretText&) = delete;
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
};

Status checkPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return ErrPasswordTooLong;
  if (password.find('\0') != std::string_view::npos) return ErrPasswordHasNul;
  return OkStatus();
}

// "$2a$", "$2b$" or "$2y$", two cost digits, "$", 53 characters of salt and digest.
bool isBcryptHash(std::string_view hash) {
  if (hash.size() != kBcryptHashLength) return false;
  if (hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  return hash[4] >= '0' && hash[4] <= '9' && hash[5] >= '0' && hash[5] <= '9';
}

// Runs crypt_rn with its own ~32 KiB work area (heap, not stack; one per call so that
// concurrent calls share nothing). Returns the output text, or empty on failure.
std::string runCrypt(const char* password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::string out;
  const char* hashed = crypt_rn(password, setting, data.get(), sizeof(crypt_data));
  // libxcrypt signals failure with NULL or a text starting with '*'.
  if (hashed != nullptr && hashed[0] != '*') out = hashed;
  explicit_bzero(data.get(), sizeof(crypt_data));
  return out;
}

unsigned defaultParallelism() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace

Status CheckNewPassword(std::string_view password) {
  if (!checkPassword(password).ok() || CodePointCount(password) < kMinPasswordCharacters) {
    return ErrPasswordPolicy;
  }
  return OkStatus();
}

BcryptHasher::BcryptHasher(int cost, unsigned parallelism, size_t queue_limit)
    : cost_(cost),
      parallelism_(parallelism == 0 ? defaultParallelism() : parallelism),
      admit_limit_(queue_limit > std::numeric_limits<size_t>::max() - parallelism_
                       ? std::numeric_limits<size_t>::max()
                       : parallelism_ + queue_limit) {
  for (unsigned i = 0; i < parallelism_; ++i) threads_.emplace_back([this] { hashingLoop(); });
}

BcryptHasher::~BcryptHasher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void BcryptHasher::hashingLoop() {
  // On Linux the nice value belongs to the thread: only the hashing threads are lowered.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kHashingNice);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Jobs already queued still run: their callers are waiting for them.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    metrics::PasswordQueueDepth().Dec();
    job();
  }
}

void BcryptHasher::runOnHashingThread(const std::function<void()>& job) const {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  metrics::PasswordQueueDepth().Inc();
  {
    std::lock_guard lock(mu_);
    jobs_.emplace_back([&job, &done] {
      job();
      done.set_value();
    });
  }
  work_.notify_one();
  finished.wait();
}

bool BcryptHasher::Overloaded() const {
  return admitted_.load(std::memory_order_acquire) >= admit_limit_;
}

Admission BcryptHasher::Admit() const { return Admission::Take(gated_, admit_limit_); }

Result<std::string> BcryptHasher::Hash(std::string_view password) const {
  VELMO_RETURN_IF_ERROR(checkPassword(password));
  std::string salt = RandomBytes(kSaltBytes);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", cost_, salt.data(), static_cast<int>(salt.size()), setting,
                       sizeof(setting)) == nullptr) {
    return ErrHashFailed;
  }
  const Admission admission = Admission::Take(admitted_, admit_limit_);
  if (!admission) return ErrHashOverloaded;
  secretText secret(password);
  std::string hash;
  runOnHashingThread([&] { hash = runCrypt(secret.c_str(), setting); });
  if (hash.size() != kBcryptHashLength) return ErrHashFailed;
  return hash;
}

Status BcryptHasher::Compare(std::string_view hash, std::string_view password) const {
  if (!isBcryptHash(hash)) return ErrHashMalformed;
  VELMO_RETURN_IF_ERROR(checkPassword(password));
  const Admission admission = Admission::Take(admitted_, admit_limit_);
  if (!admission) return ErrHashOverloaded;
  secretText secret(password);
  std::string stored(hash);
  std::string produced;
  runOnHashingThread([&] { produced = runCrypt(secret.c_str(), stored.c_str()); });
  if (produced.empty()) return ErrHashMalformed;
  if (!ConstantTimeEqual(produced, stored)) return ErrPasswordMismatch;
  return OkStatus();
}

}  // namespace velmo::identity
