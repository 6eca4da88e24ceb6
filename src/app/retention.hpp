// The clean-up of rows that have served their purpose: authorization codes and email tokens that
// expired or were used, webhook deliveries that were delivered or finally failed, and mail that
// was sent or finally failed, once they are older than the retention period. It runs every
// clean-up interval, beside the deletion of expired refresh tokens.
#pragma once

#include <chrono>
#include <cstdint>

#include "authcode/store.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "email/store.hpp"
#include "mail/outbox.hpp"
#include "webhook/store.hpp"

namespace velmo::app {

// The most rows one statement deletes: no delete holds many row locks or runs for long.
inline constexpr int64_t kRetentionBatch = 500;

// The tables the sweep cleans; each must outlive the sweep.
struct retentionTables {
  authcode::Store& codes;
  email::Store& tokens;
  webhook::Store& deliveries;
  mail::Store& mail;
};

class retentionSweep {
 public:
  // Rows are kept for `retention` after they stopped being usable (codes, tokens) or finished
  // (deliveries, mail).
  retentionSweep(retentionTables tables, std::chrono::nanoseconds retention,
                 int64_t batch = kRetentionBatch)
      : tables_(tables), retention_(retention), batch_(batch) {}

  // One pass at `now`: each table in batches of at most `batch` rows until a batch comes back
  // short or `ctx` is cancelled. A failed statement is logged on the process logger ("Failed to
  // clean up", with the table and the error) and ends that table's pass; the others still run.
  // Returns how many rows went. Safe to run in several processes at once: rows that another one
  // is deleting are skipped. Not meant to run concurrently within one process.
  int64_t Run(const Context& ctx, TimePoint now) const;

 private:
  const retentionTables tables_;
  const std::chrono::nanoseconds retention_;
  const int64_t batch_;
};

}  // namespace velmo::app
