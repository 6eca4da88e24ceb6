#include "base/admission.hpp"

namespace velmo {

Admission Admission::Take(std::atomic<size_t>& count, size_t limit) {
  Admission a;
  // Counted first, then judged: two takers racing for the last place cannot both get it.
  if (count.fetch_add(1, std::memory_order_acq_rel) >= limit) {
    count.fetch_sub(1, std::memory_order_acq_rel);
    return a;
  }
  a.count_ = &count;
  a.granted_ = true;
  return a;
}

Admission Admission::Unbounded() {
  Admission a;
  a.granted_ = true;
  return a;
}

Admission& Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    Release();
    count_ = other.count_;
    granted_ = other.granted_;
    other.count_ = nullptr;
    other.granted_ = false;
  }
  return *this;
}

void Admission::Release() {
  if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_acq_rel);
  count_ = nullptr;
  granted_ = false;
}

}  // namespace velmo
