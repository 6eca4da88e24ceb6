// Rate limits: token buckets kept per key, so one client address (or one mail recipient) cannot
// use more than its share. The buckets live behind BucketStore, so they can be held in this
// process (NewMemoryBucketStore) or shared; Limit wraps a route with them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "servicekit/metrics/registry.hpp"
#include "servicekit/server/http.hpp"

namespace velmo::ratelimit {

// Buckets by key, all with the same rate and size. Implementations are safe for concurrent use.
class BucketStore {
 public:
  virtual ~BucketStore() = default;
  // Takes one token from the bucket of `key` at `now`. Returns zero when a token was taken; else
  // how long until the bucket holds one again (nothing is taken then). A key never seen before
  // starts with a full bucket.
  virtual std::chrono::nanoseconds Take(std::string_view key, TimePoint now) = 0;
};

// Buckets in this process's memory: each holds at most `burst` tokens (at least 1) and gains
// `per_second` tokens a second. At most `capacity` keys (at least 1) are kept, as fixed-size
// digests; when full, the key used least recently is forgotten (its bucket starts full again).
std::unique_ptr<BucketStore> NewMemoryBucketStore(double per_second, double burst, size_t capacity);

// Wraps `next` so that each request takes a token from the bucket of (`group`, the client's
// address as server::ClientAddress gives it with `trusted_proxy_hops`). Without one the request is
// answered 429 with Retry-After (whole seconds, at least 1) and {"error":"too many requests"},
// counted in velmo_rate_limited_total{route=`group`} and in `also_count` when given; `next` is not
// called. `buckets`, `clock` and `also_count` must outlive the handle.
server::Handle Limit(BucketStore& buckets, const Clock& clock, int trusted_proxy_hops,
                     std::string group, server::Handle next,
                     metrics::Counter* also_count = nullptr);

}  // namespace velmo::ratelimit
