// Request-scoped values and cancellation, passed by value down every call that may block.
// A Context is an immutable chain of (key, value) pairs plus an optional cancellation source;
// copying one is cheap (two shared pointers).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmo {

// A context key; its address is its identity. Declare one per value, private to its package:
//   inline constexpr ContextKey kLoggerKey{"logger"};
struct ContextKey {
  const char* name;
};

// Cancels every Context derived from it. Safe for concurrent use.
class CancelSource {
 public:
  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Runs fn when cancelled (at once if already cancelled). Returns an id for Remove.
  int OnCancel(std::function<void()> fn);
  void Remove(int id);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::vector<std::pair<int, std::function<void()>>> callbacks_;  // guarded by mu_
  int next_id_ = 0;                                               // guarded by mu_
};

class Context {
 public:
  // The background context: no values, never cancelled.
  Context() = default;

  template <typename T>
  Context WithValue(const ContextKey& key, T value) const {
    Context c = *this;
    c.node_ = std::make_shared<const Node>(
        Node{&key, std::make_shared<const T>(std::move(value)), node_});
    return c;
  }

  // The value stored under key, or nullptr. T must be the type it was stored with.
  template <typename T>
  const T* Value(const ContextKey& key) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == &key) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }

  Context WithCancel(std::shared_ptr<CancelSource> source) const {
    Context c = *this;
    c.cancel_ = std::move(source);
    return c;
  }
  bool Cancelled() const { return cancel_ && cancel_->Cancelled(); }
  // The cancellation source, or nullptr for a context that is never cancelled.
  CancelSource* Canceller() const { return cancel_.get(); }

 private:
  struct Node {
    const ContextKey* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Node> node_;
  std::shared_ptr<CancelSource> cancel_;
};

}  // namespace velmo
