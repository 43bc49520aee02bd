// The application builder and the parts of the window shell that need neither GTK nor WebKit;
// the rest is in the window module, loaded by build().
#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include "platform/known_dirs.h"
#include "platform/window_shell.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* WINDOW_MODULE = "libsorvanel-window.so";
constexpr const char* WINDOW_ENTRY = "sorvanel_build_window_shell";

// The window module's entry point, or why there is none: the module that is loaded already (a
// program linked with it), else the one beside the program.
std::expected<BuildWindowShell*, std::string> window_module() {
  if (void* linked = dlsym(RTLD_DEFAULT, WINDOW_ENTRY)) return reinterpret_cast<BuildWindowShell*>(linked);
  fs::path folder = program_folder();
  if (folder.empty()) return std::unexpected(std::string("the program's folder cannot be read"));
  std::string path = (folder / WINDOW_MODULE).string();
  // Never unloaded: GTK and WebKit keep threads and handlers of their own.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  if (!module) return std::unexpected("cannot load the window shell: " + std::string(dlerror()));
  auto* entry = reinterpret_cast<BuildWindowShell*>(dlsym(module, WINDOW_ENTRY));
  if (!entry) return std::unexpected("cannot load the window shell: " + std::string(dlerror()));
  return entry;
}

}  // namespace

std::string asset_url(const std::string& path) { return std::string(ASSET_SCHEME) + "://localhost/" + path; }

std::string origin_guarded_source(const OriginScript& script) {
  return "if (window.top === window && self.origin === " + nlohmann::json(script.origin).dump() + ") {\n" +
         script.source + "\n}\n";
}

Menu Menu::default_for_platform() {
  using S = StandardItem;
  Menu menu;
  menu.append({"File", {S::close_window, S::quit}});
  menu.append({"Edit", {S::undo, S::redo, S::separator, S::cut, S::copy, S::paste, S::select_all}});
  menu.append({"View", {S::fullscreen}});
  menu.append({"Window", {S::minimize, S::maximize}});
  return menu;
}

AppBuilder& AppBuilder::facility(Facility facility) {
  facilities_.push_back(facility);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  window_handler_ = std::move(handler);
  return *this;
}

std::expected<App, std::string> AppBuilder::build(AppContext context) {
  auto build_shell = window_module();
  if (!build_shell) return std::unexpected(build_shell.error());
  ShellRequest request{std::move(context), handle_, facilities_, std::move(setup_), std::move(window_handler_)};
  ShellBuild built = std::unexpected(std::string("the window shell built nothing"));
  (*build_shell)(request, built);
  if (!built) return std::unexpected(built.error());
  return App(std::move(*built));
}

}  // namespace platform
