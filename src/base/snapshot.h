// One immutable value shared by many readers and replaced whole by writers: a reader takes the
// current pointer and keeps that value for as long as it holds it, never seeing half a change.
//
// A mutex around the pointer swap rather than std::atomic<std::shared_ptr>: GCC 12's atomic
// shared_ptr releases its internal lock with relaxed order after a load, which ThreadSanitizer
// reports as a race with the next store. The lock is held for a pointer copy only.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace trellick::base {

template <class T>
class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}

  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(m_);
    return value_;
  }
  void Store(std::shared_ptr<const T> value) {
    std::lock_guard lock(m_);
    value_.swap(value);
    // The old value is released after the lock, outside the readers' way.
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<const T> value_;
};

}  // namespace trellick::base
