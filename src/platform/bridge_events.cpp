// Events between the pages: a page listens for an event by name, and an event emitted to all
// windows or to one reaches the listeners of the pages in those windows that may listen (local
// pages of the granted windows). It is handed to the very document that listened, never to a
// page that came after it.
#include <algorithm>

#include <webkit2/webkit2.h>

#include "platform/bridge_commands.h"

namespace platform::bridge {
namespace {

// Event names as the pages use them: letters, digits and "-", "/", ":", "_".
bool valid_event_name(const std::string& name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::expected<std::string, std::string> event_name(const Json& args) {
  std::string name = text_arg(args, "event");
  if (!valid_event_name(name)) {
    return std::unexpected("event name \"" + name + "\" must be letters, digits and - / : _");
  }
  return name;
}

std::string script_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void deliver(const Call& call, BridgeWindow& window, const std::string& event, const Json& payload) {
  if (!page_granted(call.context, window, "event:listen")) return;
  Json listeners = Json::array();
  for (const auto& [id, name] : window.page.listeners) {
    if (name == event) listeners.push_back(id);
  }
  if (listeners.empty()) return;
  std::string detail = script_text({{"event", event}, {"listeners", listeners}, {"payload", payload}});
  std::string script = "window.__sorvanelDeliver && window.__sorvanelDeliver(" + script_text(window.page.token) +
                       ", " + script_text(detail) + ")";
  webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, BRIDGE_WORLD, nullptr, nullptr, nullptr,
                                      nullptr);
}

// To every window, or with "target" to the window of that label only.
Result emit(const Call& call, bool to_target) {
  auto event = event_name(call.args);
  if (!event) return std::unexpected(event.error());
  Json payload = call.args.contains("payload") ? call.args["payload"] : Json();
  std::string target = text_arg(call.args, "target");
  for (BridgeWindow* window : call.windows) {
    if (!to_target || window->label == target) deliver(call, *window, *event, payload);
  }
  return Json();
}

Result listen(const Call& call) {
  auto event = event_name(call.args);
  if (!event) return std::unexpected(event.error());
  long id = call.caller.page.next_id++;
  call.caller.page.listeners[id] = *event;
  return id;
}

Result unlisten(const Call& call) {
  auto id = call.args.find("id");
  if (id == call.args.end() || !id->is_number_integer()) return std::unexpected("id must be a listener's number");
  call.caller.page.listeners.erase(id->get<long>());
  return Json();
}

}  // namespace

void add_event_commands(Table& table) {
  table.emplace("event:emit", at_once([](const Call& c) { return emit(c, false); }));
  table.emplace("event:emit_to", at_once([](const Call& c) { return emit(c, true); }));
  table.emplace("event:listen", at_once(listen));
  table.emplace("event:unlisten", at_once(unlisten));
}

}  // namespace platform::bridge
