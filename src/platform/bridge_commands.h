// The bridge's handler table, filled by one module per facility. Internal to the script
// bridge: a handler runs only after the access check has granted its command.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/script_bridge.h"

namespace platform::bridge {

using Json = nlohmann::json;
using Result = BridgeResult;
// Takes the command's answer once, on the main thread.
using Reply = std::function<void(Result)>;

struct Call {
  const AppContext& context;
  BridgeWindow& caller;
  const std::vector<BridgeWindow*>& windows;  // every open window, the caller's included
  const Json& args;
};

using Handler = std::function<void(const Call&, Reply)>;
using Table = std::map<std::string, Handler>;

// A handler that answers at once.
Handler at_once(std::function<Result(const Call&)> answer);

// The text argument `key`, or "" when it is missing or not a text.
std::string text_arg(const Json& args, const char* key);

// Whether the page `window` shows now may use `command`: the access check for that window and
// its current page.
bool page_granted(const AppContext& context, const BridgeWindow& window, const std::string& command);

void add_window_queries(Table& table);
void add_path_commands(Table& table);
void add_event_commands(Table& table);
void add_menu_commands(Table& table);
void add_dialog_commands(Table& table);
void add_opener_commands(Table& table);

}  // namespace platform::bridge
