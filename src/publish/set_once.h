// A process-wide value that is stored once: the first value stays, later ones are discarded.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

namespace publish {

template <class T>
class SetOnce {
 public:
  // Stores the value unless one is stored already; true when this call stored it.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_ = std::move(value);
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }
  // The stored value, or null before it is set.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace publish
