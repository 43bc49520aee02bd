/*
 * Turns the engine's event stream, one line at a time, into frames for the shell and a Step that
 * tells the caller whether to read on. handle_line drops what is not a JSON event of the relay's
 * own session, then on_event picks a handler by event type. Reply text can arrive both as deltas
 * and as a part's full text, so both paths update the same per-part copies in StreamState, and
 * grow works out what is still unsent. Lines must come in arrival order with one StreamState,
 * because what earlier lines stored decides what later ones yield.
 */
#include "publish/chat/stream_state.h"

#include "platform/text.h"
#include "platform/unicode.h"
#include "publish/chat/tool_labels.h"
#include "publish/request_utils.h"

namespace publish {

using nlohmann::json;

std::optional<std::string> grow(std::string_view stored, std::string_view current) {
  if (current == stored) return std::nullopt;
  // With "Hel" stored, "Hello" gives "lo". With "Hello" stored, "Help" does not extend it, so the
  // whole of "Help" is returned.
  if (current.size() > stored.size() && current.starts_with(stored)) return std::string(current.substr(stored.size()));
  return std::string(current);
}

namespace chat_stream {
namespace {

// The member of an object, or null when the value is no object or lacks it.
const json* member(const json* value, std::string_view name) {
  if (!value || !value->is_object()) return nullptr;
  auto found = value->find(name);
  return found == value->end() ? nullptr : &*found;
}

std::optional<std::string> string_of(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string string_or_empty(const json* value) { return string_of(value).value_or(""); }

// The payload of an event: "data" when present, else "properties"; null when neither is.
const json* payload_of(const json& event) {
  if (const json* data = member(&event, "data")) return data;
  return member(&event, "properties");
}

Step on_session_error(const json* payload, const Emit& emit) {
  // member passes a null on, so the calls nest without checks between them, and a gap at any level
  // ends in the fallback message.
  auto message = string_of(member(member(member(payload, "error"), "data"), "message"));
  emit({{"message", message.value_or("the agent hit an error")}, {"type", "error"}});
  return Step::fail;
}

void on_message_updated(StreamState& state, const json* payload) {
  const json* info = member(payload, "info");
  if (!info || string_of(member(info, "role")) != "assistant") return;
  // A later assistant message takes over as the reply, and deltas naming the earlier one are then
  // dropped. An update without an id clears the reply, which stops deltas until the next one.
  state.reply_id = string_of(member(info, "id"));
}

void on_part_delta(StreamState& state, const json* payload, const Emit& emit) {
  if (!state.reply_id) return;
  // A delta that names no message is taken as part of the reply; only a different id rules it out.
  if (auto message_id = string_of(member(payload, "messageID")); message_id && *message_id != *state.reply_id) return;
  auto delta = string_of(member(payload, "delta"));
  if (!delta || delta->empty()) return;
  state.part_seen = true;
  std::string part_id = string_or_empty(member(payload, "partID"));
  auto field = string_of(member(payload, "field"));
  if (field == "text") {
    // Kept in the copy that on_text_part compares with: after the deltas "Hel" and "lo", a full
    // text "Hello" sends nothing, and "Hello!" sends just "!".
    state.texts[part_id] += *delta;
    emit({{"delta", *delta}, {"type", "text"}});
  } else if (field == "reasoning") {
    state.reasonings[part_id] += *delta;
    emit({{"delta", *delta}, {"type", "reasoning"}});
  }
}

// A text or reasoning part's full text: relays what the stored copy does not cover yet.
void on_text_part(StreamState& state, const json* part, std::map<std::string, std::string>& relayed,
                  std::string_view type, const Emit& emit) {
  std::string id = string_or_empty(member(part, "id"));
  auto text = string_of(member(part, "text"));
  if (!text || text->empty()) return;
  if (!belongs_to_reply(state, string_of(member(part, "messageID")), *text)) return;
  std::string& stored = relayed[id];
  if (auto delta = grow(stored, *text); delta && !delta->empty()) emit({{"delta", *delta}, {"type", type}});
  // Replaced, not appended to, so a rewritten text becomes the base for the next comparison.
  stored = *text;
}

void on_patch_part(const json* part, const Emit& emit) {
  json files = json::array();
  if (const json* listed = member(part, "files"); listed && listed->is_array()) {
    for (const auto& item : *listed) {
      if (item.is_string()) files.push_back(item);
    }
  }
  emit({{"files", std::move(files)}, {"type", "patch"}});
}

void on_tool_part(StreamState& state, const json* part, const Emit& emit) {
  std::string call_id = string_or_empty(member(part, "callID"));
  std::string tool = string_or_empty(member(part, "tool"));
  const json* tool_state = member(part, "state");
  std::string status = string_or_empty(member(tool_state, "status"));
  auto known = state.tool_states.find(call_id);
  // A repeated status sends nothing, even if the input or title changed. The first event of a call
  // is sent even when its status is missing, since the call is not in the map yet.
  if (known != state.tool_states.end() && known->second == status) return;
  state.tool_states[call_id] = status;
  const json* input = member(tool_state, "input");
  json detail = input ? *input : json(nullptr);
  // The label is made before the emit below, which moves the input out of detail.
  std::string name = tool_label(tool, detail, string_of(member(tool_state, "title")));
  emit({{"callId", call_id}, {"detail", std::move(detail)}, {"name", name}, {"state", status}, {"type", "tool"}});
}

void on_part_updated(StreamState& state, const json* payload, const Emit& emit) {
  // Set before the part is looked at, so an echoed prompt or a part type that yields no frame also
  // lets a later idle event end the run.
  state.part_seen = true;
  const json* part = member(payload, "part");
  if (!part) return;
  auto type = string_of(member(part, "type"));
  if (type == "text") {
    if (const json* synthetic = member(part, "synthetic"); synthetic && synthetic->is_boolean() && synthetic->get<bool>()) return;
    on_text_part(state, part, state.texts, "text", emit);
  } else if (type == "reasoning") {
    on_text_part(state, part, state.reasonings, "reasoning", emit);
  } else if (type == "patch") {
    on_patch_part(part, emit);
  } else if (type == "tool") {
    on_tool_part(state, part, emit);
  }
}

Step on_event(StreamState& state, std::string_view type, const json* payload, const Emit& emit) {
  if (type == "session.idle") return state.part_seen ? Step::finish : Step::keep_reading;
  if (type == "session.status") {
    bool idle = string_of(member(member(payload, "status"), "type")) == "idle";
    return idle && state.part_seen ? Step::finish : Step::keep_reading;
  }
  if (type == "session.error") return on_session_error(payload, emit);
  if (type == "message.updated") on_message_updated(state, payload);
  if (type == "message.part.delta") on_part_delta(state, payload, emit);
  if (type == "message.part.updated") on_part_updated(state, payload, emit);
  return Step::keep_reading;
}

}  // namespace

Step handle_line(StreamState& state, std::string_view line, const Emit& emit) {
  if (!platform::is_valid_utf8(line)) return Step::finish;
  if (!line.starts_with("data:")) return Step::keep_reading;
  auto event = parse_json_text(platform::trim_white(line.substr(5)));
  if (!event || !event->is_object()) return Step::keep_reading;
  const json* payload = payload_of(*event);
  if (!payload) return Step::keep_reading;
  // An event without a sessionID compares unequal too and is skipped. payload points into event,
  // so it is valid only during this call.
  if (string_of(member(payload, "sessionID")) != state.session_id) return Step::keep_reading;
  ++state.session_events;
  auto type = string_of(member(&*event, "type"));
  if (!type) return Step::keep_reading;
  return on_event(state, *type, payload, emit);
}

bool belongs_to_reply(const StreamState& state, const std::optional<std::string>& part_message_id,
                      std::string_view text) {
  if (part_message_id && state.reply_id) return *part_message_id == *state.reply_id;
  // Reached when either id is unknown, for example before the first assistant message.updated.
  // Full texts can therefore be relayed at a point where on_part_delta still drops deltas.
  return text != state.user_text && text != state.prompt;
}

}  // namespace chat_stream
}  // namespace publish
