#include "platform/script_bridge.h"

#include <filesystem>
#include <functional>
#include <map>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/opener.h"
#include "platform/window_shell.h"

namespace platform {
namespace {

using Json = nlohmann::json;
using Result = std::expected<Json, std::string>;

struct Call {
  const AppContext& context;
  GtkWindow* window;
  const Json& args;
};

std::string text_arg(const Json& args, const char* key) {
  auto found = args.find(key);
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Result window_size(GtkWindow* window) {
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  return Json{{"width", width}, {"height", height}};
}

Result open_url(const Call& call) {
  std::string url = text_arg(call.args, "url");
  if (!call.context.access_authority || !call.context.access_authority->scope_allows("opener", url)) {
    return std::unexpected("url " + url + " is not allowed by the opener's scope");
  }
  platform::open_url(url);
  return Json();
}

// The shell's commands that this build carries out. The access check decides first which of
// them a page may reach; setting the title is one the permission set refuses.
const std::map<std::string, std::function<Result(const Call&)>>& commands() {
  namespace fs = std::filesystem;
  static const std::map<std::string, std::function<Result(const Call&)>> table = {
      {"app:name", [](const Call& c) -> Result { return c.context.package.name; }},
      {"app:version", [](const Call& c) -> Result { return c.context.config.version; }},
      {"app:identifier", [](const Call& c) -> Result { return c.context.config.identifier; }},
      {"app:shell_version",
       [](const Call&) -> Result {
         return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                "." + std::to_string(webkit_get_micro_version());
       }},
      {"app:supports_multiple_windows", [](const Call&) -> Result { return true; }},
      {"window:title",
       [](const Call& c) -> Result {
         const char* title = gtk_window_get_title(c.window);
         return std::string(title ? title : "");
       }},
      {"window:set_title",
       [](const Call& c) -> Result {
         gtk_window_set_title(c.window, text_arg(c.args, "title").c_str());
         return Json();
       }},
      {"window:inner_size", [](const Call& c) { return window_size(c.window); }},
      {"window:is_maximized", [](const Call& c) -> Result { return bool(gtk_window_is_maximized(c.window)); }},
      {"window:is_focused", [](const Call& c) -> Result { return bool(gtk_window_is_active(c.window)); }},
      {"window:is_visible",
       [](const Call& c) -> Result { return bool(gtk_widget_get_visible(GTK_WIDGET(c.window))); }},
      {"window:scale_factor", [](const Call& c) -> Result { return gtk_widget_get_scale_factor(GTK_WIDGET(c.window)); }},
      {"path:basename", [](const Call& c) -> Result { return fs::path(text_arg(c.args, "path")).filename().string(); }},
      {"path:dirname", [](const Call& c) -> Result { return fs::path(text_arg(c.args, "path")).parent_path().string(); }},
      {"path:extname", [](const Call& c) -> Result { return fs::path(text_arg(c.args, "path")).extension().string(); }},
      {"path:is_absolute", [](const Call& c) -> Result { return fs::path(text_arg(c.args, "path")).is_absolute(); }},
      {"path:normalize",
       [](const Call& c) -> Result { return fs::path(text_arg(c.args, "path")).lexically_normal().string(); }},
      {"opener:open_url", open_url},
  };
  return table;
}

}  // namespace

std::string bridge_script(const std::vector<std::string>& extensions) {
  std::string script = R"JS((function () {
  if (window.__SORVANEL__ || !(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sorvanel)) return;
  const invoke = (cmd, args) => window.webkit.messageHandlers.sorvanel.postMessage(JSON.stringify({ cmd: cmd, args: args || {} }));
  const g = {
    app: { getName: () => invoke('app:name'), getVersion: () => invoke('app:version'),
           getIdentifier: () => invoke('app:identifier'), getShellVersion: () => invoke('app:shell_version') },
    core: { invoke: invoke },
    event: { emit: (event, payload) => invoke('event:emit', { event: event, payload: payload }),
             listen: (event) => invoke('event:listen', { event: event }) },
    menu: { new: (options) => invoke('menu:new', options) },
    path: { basename: (p) => invoke('path:basename', { path: p }), dirname: (p) => invoke('path:dirname', { path: p }),
            extname: (p) => invoke('path:extname', { path: p }), isAbsolute: (p) => invoke('path:is_absolute', { path: p }),
            normalize: (p) => invoke('path:normalize', { path: p }) },
    window: { title: () => invoke('window:title'), setTitle: (title) => invoke('window:set_title', { title: title }),
              innerSize: () => invoke('window:inner_size'), isMaximized: () => invoke('window:is_maximized'),
              isFocused: () => invoke('window:is_focused'), isVisible: () => invoke('window:is_visible'),
              scaleFactor: () => invoke('window:scale_factor') },
  };
  Object.defineProperty(window, '__SORVANEL__', { value: g });
)JS";
  const std::map<std::string, std::string> extension_scripts = {
      {"dialog", R"JS(  g.dialog = { open: (o) => invoke('dialog:open', o), message: (o) => invoke('dialog:message', o),
               save: (o) => invoke('dialog:save', o) };
)JS"},
      {"opener", R"JS(  g.opener = { openPath: (p) => invoke('opener:open_path', { path: p }), openUrl: (u) => invoke('opener:open_url', { url: u }),
               revealItemInDir: (p) => invoke('opener:reveal_item_in_dir', { path: p }) };
)JS"},
      {"updater", R"JS(  g.updater = { check: () => invoke('updater:check'), download: () => invoke('updater:download'),
                install: () => invoke('updater:install'), downloadAndInstall: () => invoke('updater:download_and_install') };
)JS"},
  };
  for (const std::string& name : extensions) {
    if (auto found = extension_scripts.find(name); found != extension_scripts.end()) script += found->second;
  }
  return script + "})();\n";
}

std::expected<nlohmann::json, std::string> answer_call(const AppContext& context, const BridgeCaller& caller,
                                                       const std::string& message) {
  Json call = Json::parse(message, nullptr, false);
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    return std::unexpected("malformed command call");
  }
  std::string command = call["cmd"].get<std::string>();
  Json args = call.contains("args") && call["args"].is_object() ? call["args"] : Json::object();
  // Local content is what the shell serves from its own scheme; every other page is remote.
  Origin origin{.local = caller.page_url.starts_with(std::string(ASSET_SCHEME) + "://"), .url = caller.page_url};
  if (!context.access_authority ||
      context.access_authority->resolve(command, caller.label, caller.label, origin).empty()) {
    return std::unexpected("command " + command + " not allowed");
  }
  auto handler = commands().find(command);
  if (handler == commands().end()) return std::unexpected("command " + command + " is not available in this build");
  return handler->second(Call{context, GTK_WINDOW(caller.gtk_window), args});
}

}  // namespace platform
