// The script bridge every page gets: a global object whose functions call window-shell
// commands, each call put to the access authority before anything runs.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_context.h"

namespace platform {

// The name of the message handler the pages post their calls to.
inline constexpr const char* BRIDGE_HANDLER = "sorvanel";

// The page script: the core interface with its global object, then each extension
// ("dialog", "opener", "updater") added to it in the order given.
std::string bridge_script(const std::vector<std::string>& extensions);

// Where a call comes from: the window (a GtkWindow*, kept opaque here) and the page's address.
struct BridgeCaller {
  void* gtk_window = nullptr;
  std::string label;
  std::string page_url;
};

// Answers one call, given as the JSON text {"cmd": ..., "args": {...}}: the command's result,
// or the error the page's call fails with ("command X not allowed" for a refused one).
std::expected<nlohmann::json, std::string> answer_call(const AppContext& context, const BridgeCaller& caller,
                                                       const std::string& message);

}  // namespace platform
