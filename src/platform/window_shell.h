// The window shell over GTK 3 and WebKitGTK: the application builder and its event loop.
// Windows, menus, scripts and dialogs are reached through the AppHandle (app_handle.h).
//
// GTK and WebKit live in a module of their own (libsorvanel-window.so beside the program), which
// the builder loads when the application is built: loading them takes a tenth of a second and
// more, and what the program starts before building (the engine) need not wait for that.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_context.h"
#include "platform/app_handle.h"
#include "platform/window.h"

namespace platform {

// The asset scheme under which the embedded files are served: "sorvanel://localhost/...".
inline constexpr const char* ASSET_SCHEME = "sorvanel";
// The host name of that origin in its http form ("http://sorvanel.localhost/").
inline constexpr const char* ASSET_HTTP_HOST = "sorvanel.localhost";
// The address of an embedded file, e.g. "index.html".
std::string asset_url(const std::string& path);

// Facilities the web pages may use through the shell's script interface.
enum class Facility { opener, dialog, updater };

using SetupHook = std::function<std::expected<void, std::string>(AppHandle& app)>;

// The built shell, as the window module makes it.
class ShellRuntime : public ShellHost {
 public:
  virtual AppHandle handle() const = 0;
  // Runs the setup hook once the loop is ready, then the event loop until the last window has
  // closed; SIGINT and SIGTERM close every window the same way. Reports the exit event to the
  // handler before it returns. A failing setup hook ends the process with its error.
  virtual void run(RunEventHandler handler) = 0;
};

// What the builder hands the window module, and what the module gives back.
struct ShellRequest {
  AppContext context;
  AppHandle handle;
  std::vector<Facility> facilities;
  SetupHook setup;
  WindowEventHandler window_handler;
};
using ShellBuild = std::expected<std::shared_ptr<ShellRuntime>, std::string>;
// The module's entry point, "sorvanel_build_window_shell": connects to the display and prepares
// the shell from the request.
using BuildWindowShell = void(ShellRequest& request, ShellBuild& built);

class App {
 public:
  explicit App(std::shared_ptr<ShellRuntime> shell) : shell_(std::move(shell)) {}
  AppHandle handle() const { return shell_->handle(); }
  void run(RunEventHandler handler) { shell_->run(std::move(handler)); }

 private:
  std::shared_ptr<ShellRuntime> shell_;
};

class AppBuilder {
 public:
  AppBuilder& facility(Facility facility);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    handle_.manage(std::move(state));
    return *this;
  }
  AppBuilder& setup(SetupHook hook);
  // The handle the built application will have; the managed state registered so far is
  // reachable through it already, the windows only once the application is built.
  const AppHandle& handle() const { return handle_; }
  AppBuilder& on_window_event(WindowEventHandler handler);
  // Loads the window module, connects to the display and prepares the shell from the context.
  // Fails when the module cannot be loaded or no display can be opened.
  std::expected<App, std::string> build(AppContext context);

 private:
  AppHandle handle_;
  std::vector<Facility> facilities_;
  SetupHook setup_;
  WindowEventHandler window_handler_;
};

}  // namespace platform
