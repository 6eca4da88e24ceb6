/*
 * Runs one retention pass. Each of the four tables is drained in turn by a shared loop that calls
 * that table's delete with the same cutoff and batch size, and the rows removed are summed. A
 * failed delete is logged and ends only that table's loop, so the next table still runs.
 */
#include "app/retention.hpp"

#include <functional>
#include <string_view>

#include "servicekit/logs/logger.hpp"

namespace velmo::app {
namespace {

using deleteBatch = std::function<Result<int64_t>(const Context&, TimePoint, int64_t)>;

// Deletes batch after batch; a short batch means the table has nothing more to give.
int64_t drain(const Context& ctx, std::string_view table, TimePoint cutoff, int64_t batch,
              const deleteBatch& del) {
  int64_t total = 0;
  // Cancellation is checked only between batches, so a statement already running is allowed to
  // finish.
  while (!ctx.Cancelled()) {
    Result<int64_t> n = del(ctx, cutoff, batch);
    if (!n.ok()) {
      logs::Process().Error("Failed to clean up", {{"table", table}, logs::Err(n.status())});
      break;
    }
    total += *n;
    // A batch smaller than the limit ends the loop. With batch 500, counts of 500, 500 and 120
    // make three calls and return 1120. A full last batch costs one extra call that returns 0.
    if (*n < batch) break;
  }
  return total;
}

}  // namespace

int64_t retentionSweep::Run(const Context& ctx, TimePoint now) const {
  const TimePoint cutoff = now - std::chrono::duration_cast<TimePoint::duration>(retention_);
  const retentionTables& t = tables_;
  int64_t total = drain(
      ctx, "authorization_codes", cutoff, batch_,
      [&t](const Context& c, TimePoint at, int64_t n) { return t.codes.DeleteSpent(c, at, n); });
  total += drain(
      ctx, "email_tokens", cutoff, batch_,
      [&t](const Context& c, TimePoint at, int64_t n) { return t.tokens.DeleteSpent(c, at, n); });
  total += drain(ctx, "webhook_deliveries", cutoff, batch_,
                 [&t](const Context& c, TimePoint at, int64_t n) {
                   return t.deliveries.DeleteFinished(c, at, n);
                 });
  total += drain(
      ctx, "mail_outbox", cutoff, batch_,
      [&t](const Context& c, TimePoint at, int64_t n) { return t.mail.DeleteFinished(c, at, n); });
  return total;
}

}  // namespace velmo::app
