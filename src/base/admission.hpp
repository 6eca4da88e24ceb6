// A place in a bounded group (requests waiting for a scarce resource). The place is taken when
// the group has room and given back when the Admission is released or destroyed, so a holder
// that returns early on any path frees it.
#pragma once

#include <atomic>
#include <cstddef>

namespace velmo {

class Admission {
 public:
  // No place (refused).
  Admission() = default;
  // A place in `count` when fewer than `limit` are held; otherwise no place.
  static Admission Take(std::atomic<size_t>& count, size_t limit);
  // A place in a group without bound: always granted, counts nothing.
  static Admission Unbounded();

  ~Admission() { Release(); }
  Admission(Admission&& other) noexcept : count_(other.count_), granted_(other.granted_) {
    other.count_ = nullptr;
    other.granted_ = false;
  }
  Admission& operator=(Admission&& other) noexcept;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  explicit operator bool() const { return granted_; }
  // Whether this is a counted place (from Take), as opposed to no place or an unbounded one.
  bool Counted() const { return count_ != nullptr; }
  // Gives the place back now; later calls do nothing.
  void Release();

 private:
  std::atomic<size_t>* count_ = nullptr;
  bool granted_ = false;
};

}  // namespace velmo
