// The application handle: what threads other than the main one hold to reach the running
// application, above all its managed state (the engine and the kernel). The window shell
// adds its windows to it; a handle made without a window shell carries state only.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace platform {

class AppHandle {
 public:
  AppHandle() : shared_(std::make_shared<Shared>()) {}

  // Registers managed state of type T; the first registration of a type stays.
  template <class T>
  void manage(std::shared_ptr<T> state) const {
    std::lock_guard lock(shared_->mutex);
    shared_->states.try_emplace(std::type_index(typeid(T)), std::move(state));
  }

  // The managed state of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->states.find(std::type_index(typeid(T)));
    if (found == shared_->states.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
