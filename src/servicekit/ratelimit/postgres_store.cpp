#include "servicekit/ratelimit/postgres_store.hpp"

#include <algorithm>
#include <cmath>

#include "base/digest_key.hpp"

namespace velmo::ratelimit {
namespace {

// Tokens are counted in millionths, so the arithmetic stays in integers.
constexpr int64_t kMicro = 1'000'000;

// $1 scope, $2 key, $3 now, $4 bucket size, $5 refill a second (both in millionths). The refill
// since the last take, capped at the size; a clock behind the row's adds nothing.
#define VELMO_REFILLED                                                                    \
  "LEAST($4::bigint, b.tokens + GREATEST(0, floor(EXTRACT(EPOCH FROM ($3::timestamptz - " \
  "b.updated_at)) * $5::bigint))::bigint)"
// Takes a token when the refilled bucket holds one (the answer is 0); otherwise takes nothing
// and answers how many millionths are missing (at least one), as the row stood when the
// statement began.
constexpr std::string_view kTakeToken =
    "WITH taken AS ("
    " INSERT INTO rate_bucket AS b (scope, key, tokens, updated_at)"
    " VALUES ($1, $2, $4::bigint - 1000000, $3::timestamptz)"
    " ON CONFLICT (scope, key) DO UPDATE SET"
    " tokens = " VELMO_REFILLED
    " - 1000000,"
    " updated_at = GREATEST(b.updated_at, $3::timestamptz)"
    " WHERE " VELMO_REFILLED
    " >= 1000000"
    " RETURNING 0::bigint AS missing)"
    " SELECT missing FROM taken"
    " UNION ALL"
    " SELECT GREATEST(1, 1000000 - " VELMO_REFILLED
    ") FROM rate_bucket b"
    " WHERE b.scope = $1 AND b.key = $2 AND NOT EXISTS (SELECT 1 FROM taken)";
#undef VELMO_REFILLED

constexpr std::string_view kDeleteFullBuckets =
    "DELETE FROM rate_bucket WHERE scope = $1 AND updated_at < $2";

class postgresBucketStore final : public BucketStore {
 public:
  postgresBucketStore(db::Connection& conn, std::string scope, double per_second, double burst)
      : conn_(conn),
        scope_(std::move(scope)),
        per_second_(per_second),
        size_(std::llround(std::max(burst, 1.0) * kMicro)),
        rate_(std::llround(std::max(per_second, 0.0) * kMicro)),
        fill_time_(per_second > 0
                       ? std::chrono::duration_cast<TimePoint::duration>(
                             std::chrono::duration<double>(std::max(burst, 1.0) / per_second))
                       : TimePoint::duration(std::chrono::hours(1))) {}

  Result<std::chrono::nanoseconds> Take(const Context& ctx, std::string_view key,
                                        TimePoint now) override {
    const DigestKey digest = MakeDigestKey(key);
    const db::Bytes k{std::string(reinterpret_cast<const char*>(digest.data()), digest.size())};
    int64_t missing = 0;
    Status s = conn_.QueryRow(ctx, kTakeToken, {scope_, k, now, size_, rate_}).Scan(missing);
    // The row was made by another server after this statement began: the bucket was just
    // filled and taken from, so it is short of at most one token.
    if (Is(s, db::ErrNoRows)) return detail::Refill(1.0, per_second_);
    if (!s.ok()) return s;
    if (missing <= 0) return std::chrono::nanoseconds::zero();
    return detail::Refill(static_cast<double>(missing) / kMicro, per_second_);
  }

  Status Cleanup(const Context& ctx, TimePoint now) override {
    const TimePoint cutoff = now - fill_time_;
    return conn_.Exec(ctx, kDeleteFullBuckets, {scope_, cutoff}).status();
  }

 private:
  db::Connection& conn_;
  const std::string scope_;
  const double per_second_;
  const int64_t size_;
  const int64_t rate_;
  const TimePoint::duration fill_time_;
};

}  // namespace

std::unique_ptr<BucketStore> NewPostgresBucketStore(db::Connection& conn, std::string scope,
                                                    double per_second, double burst) {
  return std::make_unique<postgresBucketStore>(conn, std::move(scope), per_second, burst);
}

}  // namespace velmo::ratelimit
