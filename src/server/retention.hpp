// The clean-up of rows that have served their purpose: authorization codes and email tokens that
// expired or were used, and webhook deliveries that were delivered or finally failed, once they
// are older than the retention period. It runs in the periodic clean-up job, beside the expired
// refresh tokens.
#pragma once

#include <chrono>
#include <cstdint>

#include "authcode/store.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "email/store.hpp"

namespace velmo::server_main {

// The most rows one statement deletes: no delete holds many row locks or runs for long.
inline constexpr int64_t kRetentionBatch = 500;

class retentionSweep {
 public:
  // The stores must outlive the sweep. Rows are kept for `retention` after they stopped being
  // usable.
  retentionSweep(authcode::Store& codes, email::Store& tokens, std::chrono::nanoseconds retention,
                 int64_t batch = kRetentionBatch)
      : codes_(codes), tokens_(tokens), retention_(retention), batch_(batch) {}

  // One pass at `now`: each table in batches of at most `batch` rows until a batch comes back
  // short or `ctx` is cancelled. A failed statement is logged on the process logger ("Failed to
  // clean up", with the table and the error) and ends that table's pass; the others still run.
  // Returns how many rows went. Safe to run in several processes at once: rows that another one
  // is deleting are skipped. Not meant to run concurrently within one process.
  int64_t Run(const Context& ctx, TimePoint now) const;

 private:
  authcode::Store& codes_;
  email::Store& tokens_;
  const std::chrono::nanoseconds retention_;
  const int64_t batch_;
};

}  // namespace velmo::server_main
