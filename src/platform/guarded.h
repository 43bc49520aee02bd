// A value that one thread may replace while others read copies of it (settings that tests
// shorten, for example).
#pragma once

#include <mutex>
#include <utility>

namespace platform {

template <class T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace platform
