/*
 * Keeps token buckets per key in memory, puts a local copy in front of a shared store, and turns a
 * store's answer into an HTTP response. memoryBucketStore keeps each bucket's fractional tokens
 * and last refill time in a map keyed by digest, plus a list that orders keys by last use for
 * eviction; one mutex guards both. localFirstBucketStore drives a memoryBucketStore through its
 * lowercase take, giveBack and knownWait so it can hold a local token while it asks the shared
 * store. Limit calls Take once per request, while LimitGate only reads KnownWait and leaves the
 * token to the route's Limit.
 */
#include "servicekit/ratelimit/ratelimit.hpp"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "base/digest_key.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/metrics/security.hpp"
#include "servicekit/server/client_address.hpp"

namespace velmo::ratelimit {
namespace {

class memoryBucketStore final : public BucketStore {
 public:
  // Clamping burst to at least 1 lets a fresh bucket grant its first take; a capacity of at least
  // 1 keeps the eviction in take() from reading the front of an empty list.
  memoryBucketStore(double per_second, double burst, size_t capacity)
      : per_second_(per_second),
        burst_(std::max(burst, 1.0)),
        capacity_(std::max<size_t>(capacity, 1)) {}

  Result<std::chrono::nanoseconds> Take(const Context&, std::string_view key,
                                        TimePoint now) override {
    return take(MakeDigestKey(key), now);
  }

  Status Cleanup(const Context&, TimePoint) override { return OkStatus(); }

  std::chrono::nanoseconds KnownWait(std::string_view key, TimePoint now) override {
    return knownWait(MakeDigestKey(key), now);
  }

  // What take() would answer now, without taking or touching the order of use.
  std::chrono::nanoseconds knownWait(const DigestKey& k, TimePoint now) {
    std::lock_guard lock(mu_);
    auto it = buckets_.find(k);
    if (it == buckets_.end()) return std::chrono::nanoseconds::zero();
    // Elapsed is clamped at zero below, so a clock behind the bucket's refills nothing, as in
    // take(). Example at 1 a second: 0 tokens and 500ms later give 0.5 tokens and a 500ms wait.
    const double elapsed = std::chrono::duration<double>(now - it->second.updated).count();
    const double tokens =
        std::min(burst_, it->second.tokens + std::max(elapsed, 0.0) * per_second_);
    if (tokens >= 1.0) return std::chrono::nanoseconds::zero();
    return detail::Refill(1.0 - tokens, per_second_);
  }

  std::chrono::nanoseconds take(const DigestKey& k, TimePoint now) {
    std::lock_guard lock(mu_);
    auto it = buckets_.find(k);
    if (it == buckets_.end()) {
      // Evicts before inserting, so the map never grows past capacity_. The map entry is erased
      // through order_.front() before pop_front, because popping first would destroy the key that
      // erase reads.
      if (buckets_.size() >= capacity_) {
        buckets_.erase(order_.front());
        order_.pop_front();
      }
      // A new key starts full and goes last in order_; the bucket keeps the list iterator so that
      // later uses move it in constant time.
      it = buckets_.emplace(k, bucket{burst_, now, order_.insert(order_.end(), k)}).first;
    } else {
      // splice relinks the node without invalidating the stored iterator, so this key becomes the
      // most recently used even when its take is refused.
      order_.splice(order_.end(), order_, it->second.position);
      const double elapsed = std::chrono::duration<double>(now - it->second.updated).count();
      // Refills only when time moved forward, so a clock behind does not move updated backwards.
      // Example at 2 a second, burst 4: 0 tokens and 250ms later give 0.5.
      if (elapsed > 0) {
        it->second.tokens = std::min(burst_, it->second.tokens + elapsed * per_second_);
        it->second.updated = now;
      }
    }
    bucket& b = it->second;
    if (b.tokens >= 1.0) {
      b.tokens -= 1.0;
      return std::chrono::nanoseconds::zero();
    }
    // Nothing is taken on refusal, and the wait covers only the missing fraction: 0.5 tokens at 2
    // a second is 250ms.
    return detail::Refill(1.0 - b.tokens, per_second_);
  }

  // Puts back a token that take() gave. A key forgotten meanwhile starts full anyway.
  void giveBack(const DigestKey& k) {
    std::lock_guard lock(mu_);
    auto it = buckets_.find(k);
    // Capped at burst_ because the bucket may have refilled between take() and this call.
    if (it != buckets_.end()) it->second.tokens = std::min(burst_, it->second.tokens + 1.0);
  }

 private:
  struct bucket {
    double tokens;
    TimePoint updated;
    std::list<DigestKey>::iterator position;  // in order_, most recently used last
  };

  const double per_second_;
  const double burst_;
  const size_t capacity_;

  std::mutex mu_;
  std::unordered_map<DigestKey, bucket, DigestKeyHash> buckets_;  // guarded by mu_
  std::list<DigestKey> order_;                                    // guarded by mu_
};

class localFirstBucketStore final : public BucketStore {
 public:
  localFirstBucketStore(BucketStore& shared, double per_second, double burst, size_t capacity)
      : shared_(shared), local_(per_second, burst, capacity) {}

  Result<std::chrono::nanoseconds> Take(const Context& ctx, std::string_view key,
                                        TimePoint now) override {
    const DigestKey k = MakeDigestKey(key);
    // Holds the local token first, so while the shared call is in flight other requests for the
    // key find it gone; no more of them reach the shared store than the local bucket holds.
    const std::chrono::nanoseconds wait = local_.take(k, now);
    if (wait != std::chrono::nanoseconds::zero()) return wait;
    Result<std::chrono::nanoseconds> shared = shared_.Take(ctx, key, now);
    // On failure or refusal the held token is put back, so the local bucket is charged only for
    // takes the shared store granted. The shared answer is returned, not the local one.
    if (!shared || *shared != std::chrono::nanoseconds::zero()) local_.giveBack(k);
    return shared;
  }

  Status Cleanup(const Context& ctx, TimePoint now) override { return shared_.Cleanup(ctx, now); }

  // An empty bucket here means an empty shared one (see NewLocalFirstBucketStore).
  std::chrono::nanoseconds KnownWait(std::string_view key, TimePoint now) override {
    return local_.knownWait(MakeDigestKey(key), now);
  }

 private:
  BucketStore& shared_;
  memoryBucketStore local_;
};

}  // namespace

namespace detail {

std::chrono::nanoseconds Refill(double missing, double per_second) {
  // A bucket that never refills answers an hour rather than dividing by a zero or negative rate.
  if (per_second <= 0) return std::chrono::hours(1);
  const double wait = missing / per_second;
  // Rounds up to whole nanoseconds with a floor of one, so a refusal never answers zero, which
  // callers read as a granted token. Example: 1 token at 2 a second is 0.5s, 500000000ns.
  return std::max(std::chrono::nanoseconds(1),
                  std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(wait * 1e9))));
}

}  // namespace detail

std::unique_ptr<BucketStore> NewMemoryBucketStore(double per_second, double burst,
                                                  size_t capacity) {
  return std::make_unique<memoryBucketStore>(per_second, burst, capacity);
}

std::unique_ptr<BucketStore> NewLocalFirstBucketStore(BucketStore& shared, double per_second,
                                                      double burst, size_t capacity) {
  return std::make_unique<localFirstBucketStore>(shared, per_second, burst, capacity);
}

namespace {

std::string bucketKey(std::string_view group, const server::Request& r, int trusted_proxy_hops) {
  std::string key(group);
  // The newline keeps each group's buckets apart for the same client address.
  key += '\n';
  key += server::ClientAddress(r, trusted_proxy_hops);
  return key;
}

// The answer to a request past its rate, waiting `wait` for its next token.
void refuse(server::ResponseWriter& w, std::chrono::nanoseconds wait, metrics::Counter& refused,
            metrics::Counter* also_count) {
  refused.Inc();
  if (also_count != nullptr) also_count->Inc();
  // Rounds the wait up to whole seconds with a floor of 1: 250ms and 1s both give 1, 1.2s gives 2,
  // and a zero wait still gives 1.
  const auto seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
  w.Header().Set("Retry-After", std::to_string(seconds));
  server::WriteJSONError(w, 429, "too many requests");
}

}  // namespace

server::Handle Limit(BucketStore& buckets, const Clock& clock, int trusted_proxy_hops,
                     std::string group, server::Handle next, metrics::Counter* also_count) {
  // The group's counter is looked up once, when the handle is built, and captured by reference for
  // every request.
  metrics::Counter& refused = metrics::RateLimited(group);
  return [&buckets, &clock, trusted_proxy_hops, group = std::move(group), next = std::move(next),
          &refused,
          also_count](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    const Result<std::chrono::nanoseconds> taken =
        buckets.Take(r.ctx, bucketKey(group, r, trusted_proxy_hops), clock.Now());
    // A store failure answers 500 and never calls next, so an outage refuses requests instead of
    // letting them past the limit.
    if (!taken) {
      logs::FromContext(r.ctx).Error("Failed to check the rate limit",
                                     {logs::Err(taken.status()), {"group", group}});
      return server::WriteJSONError(w, 500, "internal error");
    }
    if (*taken == std::chrono::nanoseconds::zero()) return next(w, r, params);
    refuse(w, *taken, refused, also_count);
  };
}

server::Gate LimitGate(BucketStore& buckets, const Clock& clock, int trusted_proxy_hops,
                       std::string group, metrics::Counter* also_count) {
  metrics::Counter& refused = metrics::RateLimited(group);
  server::Gate gate;
  // Captures group by copy because the refused handler below moves it; building this lambda first
  // leaves both with the name.
  gate.admit = [&buckets, &clock, trusted_proxy_hops, group](const server::Request& r) {
    if (buckets.KnownWait(bucketKey(group, r, trusted_proxy_hops), clock.Now()) ==
        std::chrono::nanoseconds::zero()) {
      return Admission::Unbounded();
    }
    return Admission();
  };
  // Asked again for the Retry-After; a token that came meanwhile leaves no wait, and the answer
  // still says one second.
  gate.refused = [&buckets, &clock, trusted_proxy_hops, group = std::move(group), &refused,
                  also_count](server::ResponseWriter& w, server::Request& r,
                              const server::Params&) {
    // Counts in the same group counter as Limit and in also_count, so the gate's refusal is
    // tallied as the route's would be.
    refuse(w, buckets.KnownWait(bucketKey(group, r, trusted_proxy_hops), clock.Now()), refused,
           also_count);
  };
  return gate;
}

}  // namespace velmo::ratelimit
