/*
 * Passes window operations from whichever thread holds a handle on to the attached shell. Copies
 * of a handle share one record under a mutex, so a shell attached through one copy is reached
 * through the others. Each operation takes its own reference from shell() and calls the host after
 * the lock is released; with no shell it returns false or an error.
 */
#include "platform/app_handle.h"

namespace platform {

std::shared_ptr<ShellHost> AppHandle::shell() const {
  // The returned copy keeps the shell alive for the caller's whole call. The mutex is not
  // recursive, so it must not be held while the host runs and perhaps asks for state().
  std::lock_guard lock(shared_->mutex);
  return shared_->shell;
}

void AppHandle::attach_shell(std::shared_ptr<ShellHost> shell) const {
  std::lock_guard lock(shared_->mutex);
  // A later shell is dropped, so callers keep reaching the first one.
  if (!shared_->shell) shared_->shell = std::move(shell);
}

bool AppHandle::navigate(const std::string& label, const std::string& url) const {
  auto host = shell();
  if (host) host->navigate(label, url);
  return host != nullptr;
}

bool AppHandle::evaluate_script(const std::string& label, const std::string& script) const {
  auto host = shell();
  if (host) host->evaluate_script(label, script);
  return host != nullptr;
}

bool AppHandle::run_on_main_thread(std::function<void()> task) const {
  auto host = shell();
  if (host) host->run_on_main_thread(std::move(task));
  return host != nullptr;
}

bool AppHandle::message_dialog(const std::string& title, const std::string& text) const {
  auto host = shell();
  if (host) host->message_dialog(title, text);
  return host != nullptr;
}

bool AppHandle::has_window(const std::string& label) const {
  auto host = shell();
  return host && host->has_window(label);
}

bool AppHandle::show_window(const std::string& label) const {
  auto host = shell();
  if (host) host->show_window(label);
  return host != nullptr;
}

bool AppHandle::page_loaded(const std::string& label) const {
  auto host = shell();
  return host && host->page_loaded(label);
}

bool AppHandle::focus_window(const std::string& label) const {
  auto host = shell();
  if (host) host->focus_window(label);
  return host != nullptr;
}

std::expected<void, std::string> AppHandle::create_window(const WindowConfig& config) const {
  auto host = shell();
  if (!host) return std::unexpected("no window shell");
  return host->create_window(config);
}

std::expected<void, std::string> AppHandle::set_menu(const Menu& menu, MenuEventHandler handler) const {
  auto host = shell();
  if (!host) return std::unexpected("no window shell");
  return host->set_menu(menu, std::move(handler));
}

}  // namespace platform
