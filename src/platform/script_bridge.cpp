/*
 * Connects a page's script to the native commands. A call leaves the page's world as a DOM event,
 * the bridge's world adds the document's mark and address and posts it, and answer_call checks it
 * against the access authority before looking up and running its handler. The result goes back as
 * the answer to that post and settles the page's promise through a second DOM event. State a
 * document builds up lives in its window's BridgePage, which is replaced when a call arrives with
 * another mark.
 */
#include "platform/script_bridge.h"

#include <webkit2/webkit2.h>

#include "platform/bridge_commands.h"
#include "platform/window_shell.h"

namespace platform {
namespace bridge {

// Turns a function that returns its result into a Handler, for commands that need not wait for the
// user: the reply is given before the handler returns.
Handler at_once(std::function<Result(const Call&)> answer) {
  return [answer = std::move(answer)](const Call& call, const Reply& reply) { reply(answer(call)); };
}

// A missing key and a value that is not a string both give an empty string, so a command cannot
// tell these apart from an empty text.
std::string text_arg(const Json& args, const char* key) {
  auto found = args.find(key);
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

namespace {

// The "://" is part of the comparison, so a scheme that merely begins with the same letters does
// not match.
bool is_local(const std::string& address) { return address.starts_with(std::string(ASSET_SCHEME) + "://"); }

std::string view_address(WebKitWebView* view) {
  // The address is null while the view has loaded nothing, and a std::string must not be built
  // from null. The empty string returned instead is not local.
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri ? uri : "";
}

// Refuses when there is no authority at all, and when the authority finds nothing that admits the
// command for this window and origin.
bool granted(const AppContext& context, const std::string& command, const std::string& label, const Origin& origin) {
  return context.access_authority && !context.access_authority->resolve(command, label, label, origin).empty();
}

const Table& commands() {
  // Built at the first call and kept for the rest of the program, so later calls only look things
  // up.
  static const Table table = [] {
    Table made;
    add_window_queries(made);
    add_path_commands(made);
    add_event_commands(made);
    add_menu_commands(made);
    add_dialog_commands(made);
    add_opener_commands(made);
    return made;
  }();
  return table;
}

}  // namespace

// Answers for the page the window shows now, with the view's address as the only evidence.
// answer_call has the calling document's own address as well and goes by both.
bool page_granted(const AppContext& context, const BridgeWindow& window, const std::string& command) {
  std::string address = view_address(window.view);
  return granted(context, command, window.label, {.local = is_local(address), .url = address});
}

}  // namespace bridge

std::string bridge_script(const std::vector<std::string>& extensions) {
  // The function opened here is closed only in the return below, so the extension scripts added in
  // between can use its invoke and g. Each call gets a fresh id and waits in pending until an
  // answer with that id settles it; an answer for an unknown id is dropped. The first line makes a
  // second run in the same document do nothing. The global property cannot be reassigned, but the
  // object behind it stays open, which is how an extension still adds its functions after the
  // property is defined.
  std::string script = R"JS((function () {
  if (window.__SORVANEL__) return;
  const pending = new Map();
  const handlers = new Map();
  let next = 0;
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = ++next;
    pending.set(id, { resolve: resolve, reject: reject });
    document.dispatchEvent(new CustomEvent('sorvanel:call', { detail: JSON.stringify({ id: id, cmd: cmd, args: args || {} }) }));
  });
  document.addEventListener('sorvanel:answer', (e) => {
    const answer = JSON.parse(e.detail);
    const call = pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (answer.ok) call.resolve(answer.value); else call.reject(new Error(answer.error));
  });
  document.addEventListener('sorvanel:event', (e) => {
    const d = JSON.parse(e.detail);
    for (const id of d.listeners) {
      const handler = handlers.get(id);
      if (handler) handler({ event: d.event, id: id, payload: d.payload });
    }
  });
  const menu = (rid) => ({ rid: rid, append: (items) => invoke('menu:append', { rid: rid, items: items }),
                           items: () => invoke('menu:items', { rid: rid }),
                           popup: (at) => invoke('menu:popup', Object.assign({ rid: rid }, at || {})),
                           close: () => invoke('resources:close', { rid: rid }) });
  const g = {
    app: { getName: () => invoke('app:name'), getVersion: () => invoke('app:version'),
           getIdentifier: () => invoke('app:identifier'), getShellVersion: () => invoke('app:shell_version'),
           supportsMultipleWindows: () => invoke('app:supports_multiple_windows') },
    core: { invoke: invoke },
    event: { emit: (event, payload) => invoke('event:emit', { event: event, payload: payload }),
             emitTo: (target, event, payload) => invoke('event:emit_to', { target: target, event: event, payload: payload }),
             listen: (event, handler) => invoke('event:listen', { event: event }).then((id) => {
               handlers.set(id, handler);
               return () => { handlers.delete(id); return invoke('event:unlisten', { event: event, id: id }); };
             }) },
    menu: { new: (options) => invoke('menu:new', options).then(menu) },
    resources: { close: (rid) => invoke('resources:close', { rid: rid }) },
    path: { basename: (p) => invoke('path:basename', { path: p }), dirname: (p) => invoke('path:dirname', { path: p }),
            extname: (p) => invoke('path:extname', { path: p }), isAbsolute: (p) => invoke('path:is_absolute', { path: p }),
            normalize: (p) => invoke('path:normalize', { path: p }), join: (...paths) => invoke('path:join', { paths: paths }),
            resolve: (...paths) => invoke('path:resolve', { paths: paths }),
            resolveDirectory: (directory, p) => invoke('path:resolve_directory', { directory: directory, path: p || '' }) },
    webview: { getAll: () => invoke('webview:get_all_webviews'), position: () => invoke('webview:webview_position'),
               size: () => invoke('webview:webview_size') },
    window: { getAll: () => invoke('window:get_all_windows'), title: () => invoke('window:title'),
              setTitle: (title) => invoke('window:set_title', { title: title }),
              innerSize: () => invoke('window:inner_size'), outerSize: () => invoke('window:outer_size'),
              innerPosition: () => invoke('window:inner_position'), outerPosition: () => invoke('window:outer_position'),
              scaleFactor: () => invoke('window:scale_factor'), theme: () => invoke('window:theme'),
              isMaximized: () => invoke('window:is_maximized'), isMinimized: () => invoke('window:is_minimized'),
              isFullscreen: () => invoke('window:is_fullscreen'), isFocused: () => invoke('window:is_focused'),
              isVisible: () => invoke('window:is_visible'), isDecorated: () => invoke('window:is_decorated'),
              isResizable: () => invoke('window:is_resizable'), isEnabled: () => invoke('window:is_enabled'),
              isAlwaysOnTop: () => invoke('window:is_always_on_top'), isClosable: () => invoke('window:is_closable'),
              isMaximizable: () => invoke('window:is_maximizable'), isMinimizable: () => invoke('window:is_minimizable'),
              toggleMaximize: () => invoke('window:toggle_maximize'),
              availableMonitors: () => invoke('window:available_monitors'), currentMonitor: () => invoke('window:current_monitor'),
              primaryMonitor: () => invoke('window:primary_monitor'),
              monitorFromPoint: (x, y) => invoke('window:monitor_from_point', { x: x, y: y }),
              cursorPosition: () => invoke('window:cursor_position'), close: () => invoke('window:close') },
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
  // A name without a script here is passed over silently. Naming an extension twice only assigns
  // the same functions again.
  for (const std::string& name : extensions) {
    if (auto found = extension_scripts.find(name); found != extension_scripts.end()) script += found->second;
  }
  return script + "})();\n";
}

// The page's script cannot reach this world's objects, so the document's address and mark it
// sends are the document's own. Events for the page are handed over only while the document
// that listened is still the one shown.
std::string bridge_world_script() {
  // Only id, cmd and args are read from the page's event. The id stays in this world and is put
  // back on the answer, so the native side never sees it. The page mark is drawn once per run,
  // four random 32-bit numbers in hexadecimal joined by dashes, and an event sent to an earlier
  // document's mark is dropped.
  return R"JS((function () {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sorvanel;
  if (!handler) return;
  const bytes = new Uint32Array(4);
  crypto.getRandomValues(bytes);
  const page = Array.from(bytes, (b) => b.toString(16)).join('-');
  const answer = (a) => document.dispatchEvent(new CustomEvent('sorvanel:answer', { detail: JSON.stringify(a) }));
  document.addEventListener('sorvanel:call', (e) => {
    let call;
    try { call = JSON.parse(String(e.detail)); } catch (x) { return; }
    handler.postMessage(JSON.stringify({ cmd: call.cmd, args: call.args, page: page, address: location.href }))
      .then((value) => answer({ id: call.id, ok: true, value: value }),
            (error) => answer({ id: call.id, ok: false, error: error.message }));
  });
  window.__sorvanelDeliver = (to, detail) => {
    if (to === page) document.dispatchEvent(new CustomEvent('sorvanel:event', { detail: detail }));
  };
})();
)JS";
}

void answer_call(const AppContext& context, BridgeWindow& caller, const std::vector<BridgeWindow*>& windows,
                 const std::string& message, std::function<void(BridgeResult)> reply) {
  using bridge::Json;
  // With exceptions turned off, text that is not JSON gives a discarded value, which is no object
  // and so is refused just below.
  Json call = Json::parse(message, nullptr, false);
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    return reply(std::unexpected("malformed command call"));
  }
  std::string command = call["cmd"].get<std::string>();
  // Handlers can rely on args being an object: missing arguments, or an array or number in their
  // place, become {}.
  Json args = call.contains("args") && call["args"].is_object() ? call["args"] : Json::object();
  std::string address = call.contains("address") && call["address"].is_string() ? call["address"].get<std::string>() : "";
  // Local content is what the shell serves from its own scheme: the calling document says so
  // and the window shows such a page now.
  bool local = bridge::is_local(address) && bridge::is_local(bridge::view_address(caller.view));
  // This comes before the lookup, so a command that is not granted gets the same answer whether or
  // not it exists.
  if (!bridge::granted(context, command, caller.label, {.local = local, .url = address})) {
    return reply(std::unexpected("command " + command + " not allowed"));
  }
  auto handler = bridge::commands().find(command);
  if (handler == bridge::commands().end()) {
    return reply(std::unexpected("command " + command + " is not available in this build"));
  }
  std::string token = call.contains("page") && call["page"].is_string() ? call["page"].get<std::string>() : "";
  // Another mark means another document: its state starts empty, with ids from 1 again, and the
  // listeners and menus of the one before are dropped. This must precede the handler, which may
  // add to the page's state.
  if (caller.page.token != token) caller.page = BridgePage{.token = token};
  // The handler takes over the reply, since a dialog or menu gives it only after the user has
  // answered.
  handler->second(bridge::Call{context, caller, windows, args}, std::move(reply));
}

}  // namespace platform
