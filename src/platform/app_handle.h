// The application handle: what threads other than the main one hold to reach the running
// application: its managed state (the engine and the kernel) and its windows. The window shell
// attaches itself when it is built; a handle made without a window shell carries state only,
// and its window operations report that nothing was done.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "platform/window.h"

namespace platform {

// What the window shell offers through the handle; window_shell.cpp implements it.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual void navigate(const std::string& label, const std::string& url) = 0;
  virtual void evaluate_script(const std::string& label, const std::string& script) = 0;
  virtual void run_on_main_thread(std::function<void()> task) = 0;
  virtual void message_dialog(const std::string& title, const std::string& text) = 0;
  virtual std::expected<void, std::string> create_window(const WindowConfig& config) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual void show_window(const std::string& label) = 0;
  virtual void focus_window(const std::string& label) = 0;
  // True once the window's page has finished loading (and until it starts another load).
  virtual bool page_loaded(const std::string& label) = 0;
  virtual std::expected<void, std::string> set_menu(const Menu& menu, MenuEventHandler handler) = 0;
};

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

  // Window operations, callable from any thread. The work is done on the main thread, where
  // the window is looked up by its label; when it is gone by then, nothing happens. Each
  // returns false when the handle has no window shell.
  bool navigate(const std::string& label, const std::string& url) const;
  bool evaluate_script(const std::string& label, const std::string& script) const;
  bool run_on_main_thread(std::function<void()> task) const;
  // A message box with an OK button that does not block the caller.
  bool message_dialog(const std::string& title, const std::string& text) const;
  // True when a window with this label is open (shown or hidden).
  bool has_window(const std::string& label) const;
  // Shows a hidden window; gives a window the keyboard focus and raises it.
  bool show_window(const std::string& label) const;
  bool focus_window(const std::string& label) const;
  // Whether the window's page has finished loading; false without a shell.
  bool page_loaded(const std::string& label) const;

  // Main thread only: a new window, and the menu bar of every window with its item handler.
  std::expected<void, std::string> create_window(const WindowConfig& config) const;
  std::expected<void, std::string> set_menu(const Menu& menu, MenuEventHandler handler) const;

  // Called once by the window shell when it is built.
  void attach_shell(std::shared_ptr<ShellHost> shell) const;

 private:
  std::shared_ptr<ShellHost> shell() const;

  struct Shared {
    std::mutex mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    std::shared_ptr<ShellHost> shell;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
