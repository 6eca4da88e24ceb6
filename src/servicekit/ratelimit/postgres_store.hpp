// Token buckets in PostgreSQL, shared by every server on the database.
#pragma once

#include <memory>
#include <string>

#include "servicekit/db/connection.hpp"
#include "servicekit/ratelimit/ratelimit.hpp"

namespace velmo::ratelimit {

// The buckets of `scope` (one name per policy: "ip", "mail") in the table rate_bucket, with the
// rate and size of NewMemoryBucketStore: a token taken on any server is gone for all of them.
// Keys are kept as digests. Each Take is one statement; Cleanup deletes the buckets untouched for
// as long as an empty one takes to fill (an hour when they never refill). Fails with the
// database's errors. Safe for concurrent use; `conn` must outlive it.
std::unique_ptr<BucketStore> NewPostgresBucketStore(db::Connection& conn, std::string scope,
                                                    double per_second, double burst);

}  // namespace velmo::ratelimit
