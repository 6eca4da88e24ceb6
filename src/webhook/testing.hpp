// Test doubles for code that emits events: a store that only watches what is queued, and a
// signer and deliverer for tests that never deliver.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "webhook/service.hpp"
#include "webhook/store.hpp"

namespace velmo::webhook::testing {

// A Store for tests that only look at Enqueue: nothing is ever due, completions and retries do
// nothing, and the log is empty. Subclasses implement Enqueue.
class EnqueueOnlyStore : public Store {
 public:
  Result<std::optional<Delivery>> ClaimNext(const Context&, TimePoint, TimePoint,
                                            const std::vector<std::string>&) override {
    return std::optional<Delivery>();
  }
  Status MarkDelivered(const Context&, const Delivery&, TimePoint, int64_t) override {
    return OkStatus();
  }
  Status Reschedule(const Context&, const Delivery&, int64_t, TimePoint, const std::string&,
                    int64_t, std::optional<TimePoint>) override {
    return OkStatus();
  }
  Result<std::vector<Delivery>> List(const Context&, const DeliveryQuery&) override {
    return std::vector<Delivery>();
  }
  Result<Delivery> Get(const Context&, const std::string&, const std::string&) override {
    return ErrDeliveryNotFound;
  }
  Status Requeue(const Context&, const std::string&, const std::string&, TimePoint) override {
    return ErrDeliveryNotFound;
  }
  Result<int64_t> CountPending(const Context&) override { return int64_t{0}; }
  Result<int64_t> DeleteFinished(const Context&, TimePoint, int64_t) override { return int64_t{0}; }
};

// Signs with nothing and answers every delivery with 200: for tests of emission only.
class NoDelivery final : public Signer, public Deliverer {
 public:
  Result<Signature> Sign(std::string_view) const override { return Signature{}; }
  Result<int> Deliver(const Context&, const std::string&, const std::map<std::string, std::string>&,
                      const std::string&) override {
    return 200;
  }
};

}  // namespace velmo::webhook::testing
