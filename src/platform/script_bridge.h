// The script bridge every page gets: a global object whose functions call window-shell
// commands, each call put to the access authority before anything runs.
//
// The page's own script never touches the native message handler: it lives in a script world
// of the bridge's own, injected into the top frame only. The page's global object hands its
// calls to that world through DOM events on the document, and the bridge's world adds the
// address of the document it runs in. Frames inside a page (a remote frame in a local page,
// say) have neither the global object nor the handler, so no call of theirs reaches the check.
#pragma once

#include <functional>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_context.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace platform {

// The name of the message handler the bridge's world posts the calls to, and that world's name.
inline constexpr const char* BRIDGE_HANDLER = "sorvanel";
inline constexpr const char* BRIDGE_WORLD = "sorvanel-bridge";

// The page script: the core interface with its global object, then each extension
// ("dialog", "opener", "updater") added to it in the order given. Main world, top frame.
std::string bridge_script(const std::vector<std::string>& extensions);
// The bridge's side: takes the page's calls and posts them to the handler. Bridge world.
std::string bridge_world_script();

// An item of a menu that a page has built.
struct BridgeMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

// What one document has made through the bridge; it goes when the window shows another page.
struct BridgePage {
  std::string token;  // the document's own mark, sent with each of its calls
  long next_id = 1;   // listener and resource ids
  std::map<long, std::string> listeners;  // listener id -> event name
  std::map<long, std::vector<BridgeMenuItem>> menus;  // resource id -> its items
};

// A window as the bridge sees it. Main thread only.
struct BridgeWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  BridgePage page;
};

using BridgeResult = std::expected<nlohmann::json, std::string>;

// Answers one call from the page in `caller`, given as the JSON text {"cmd": ..., "args":
// {...}, "page": token, "address": the calling document's address}: `reply` gets the command's
// result, or the error the page's call fails with ("command X not allowed" for a refused one),
// at once or, for a dialog or a menu, once the user has answered. `windows` are all open
// windows, the caller's among them. Main thread.
void answer_call(const AppContext& context, BridgeWindow& caller, const std::vector<BridgeWindow*>& windows,
                 const std::string& message, std::function<void(BridgeResult)> reply);

}  // namespace platform
