// Rate limits: token buckets kept per key, so one client address (or one mail recipient) cannot
// use more than its share. The buckets live behind BucketStore, so they can be held in this
// process (NewMemoryBucketStore) or in PostgreSQL (NewPostgresBucketStore), where every server on
// the database takes from the same buckets; Limit wraps a route with them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "servicekit/metrics/registry.hpp"
#include "servicekit/server/http.hpp"
#include "servicekit/server/router.hpp"

namespace velmo::ratelimit {

// Buckets by key, all with the same rate and size. Implementations are safe for concurrent use.
class BucketStore {
 public:
  virtual ~BucketStore() = default;
  // Takes one token from the bucket of `key` at `now`. Returns zero when a token was taken; else
  // how long until the bucket holds one again (nothing is taken then). A key never seen before
  // starts with a full bucket. Fails only with the store's own errors (a shared store's
  // database errors); nothing is taken then.
  virtual Result<std::chrono::nanoseconds> Take(const Context& ctx, std::string_view key,
                                                TimePoint now) = 0;
  // Without blocking and without taking: the wait Take would answer at `now` when this store
  // already knows it would refuse (a bucket it holds in memory is empty); zero otherwise,
  // including whenever only a shared store could tell.
  virtual std::chrono::nanoseconds KnownWait(std::string_view /*key*/, TimePoint /*now*/) {
    return std::chrono::nanoseconds::zero();
  }
  // Forgets the buckets that have been full again for a while, as a key never seen does. Safe to
  // run on several servers over one shared store at once. A bounded store forgets on its own.
  virtual Status Cleanup(const Context& ctx, TimePoint now) = 0;
};

// Buckets in this process's memory: each holds at most `burst` tokens (at least 1) and gains
// `per_second` tokens a second. At most `capacity` keys (at least 1) are kept, as fixed-size
// digests; when full, the key used least recently is forgotten (its bucket starts full again).
std::unique_ptr<BucketStore> NewMemoryBucketStore(double per_second, double burst, size_t capacity);

// The buckets of `shared` with a copy of them in this process in front (the same `per_second` and
// `burst` as `shared`'s): each Take first takes the token from this process's bucket of the key,
// and only when it held one asks `shared`, giving the token back when `shared` refuses or fails.
// This process's bucket so sees no more takes than the shared one, and, with the servers' clocks
// in step, holds at least as many tokens: when it is empty the shared one is too, and the request
// is refused (with this bucket's wait) without asking `shared`. A take in progress holds its
// token, so of concurrent requests from one key only as many as it has tokens reach `shared`.
// At most `capacity` keys (at least 1) are kept here, as in NewMemoryBucketStore; a forgotten
// key is asked of `shared` again. Cleanup cleans `shared`. `shared` must outlive the store.
std::unique_ptr<BucketStore> NewLocalFirstBucketStore(BucketStore& shared, double per_second,
                                                      double burst, size_t capacity);

// Wraps `next` so that each request takes a token from the bucket of (`group`, the client's
// address as server::ClientAddress gives it with `trusted_proxy_hops`). Without one the request is
// answered 429 with Retry-After (whole seconds, at least 1) and {"error":"too many requests"},
// counted in velmo_rate_limited_total{route=`group`} and in `also_count` when given; `next` is not
// called. When the store fails the request is answered 500 {"error":"internal error"} and the
// error logged as "Failed to check the rate limit": the limit is never skipped. `buckets`, `clock`
// and `also_count` must outlive the handle.
server::Handle Limit(BucketStore& buckets, const Clock& clock, int trusted_proxy_hops,
                     std::string group, server::Handle next,
                     metrics::Counter* also_count = nullptr);

// The gate in front of a route wrapped by Limit with the same arguments, for the I/O thread: it
// refuses a request whose bucket `buckets` already knows to be empty (KnownWait), answering as
// Limit would (429, Retry-After, the same counters), so a client past its rate costs no worker;
// every other request passes to the route, whose Limit takes its token as before.
server::Gate LimitGate(BucketStore& buckets, const Clock& clock, int trusted_proxy_hops,
                       std::string group, metrics::Counter* also_count = nullptr);

namespace detail {

// How long a bucket short of `missing` tokens (more than zero) waits for them at `per_second`:
// at least one nanosecond, and an hour when the bucket never refills.
std::chrono::nanoseconds Refill(double missing, double per_second);

}  // namespace detail
}  // namespace velmo::ratelimit
