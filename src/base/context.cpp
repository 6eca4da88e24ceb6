/*
 * A CancelSource fires its registered callbacks once, on the first Cancel; OnCancel registers a
 * callback or runs it at once, and Remove drops one by id.
 */
#include "base/context.hpp"

namespace velmo {

void CancelSource::Cancel() {
  std::vector<std::pair<int, std::function<void()>>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    // Callbacks are taken out under the lock but run after it is dropped, so a callback may call
    // OnCancel or Remove without deadlocking.
    callbacks.swap(callbacks_);
  }
  for (auto& [id, fn] : callbacks) fn();
}

int CancelSource::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cancelled_.load(std::memory_order_acquire)) {
      int id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return -1;
}

void CancelSource::Remove(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
}

}  // namespace velmo
