// What one chat relay knows while it reads the engine's events, and how each event line turns
// into frames for the shell: reply text and reasoning as they grow, patches, tool calls, and
// when the run is over.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace publish {

// What to relay when a part's full text arrives again after `stored` was relayed: none when
// nothing changed, the new tail when the text grew, else the whole text.
std::optional<std::string> grow(std::string_view stored, std::string_view current);

namespace chat_stream {

// The state of one relay; nothing is shared between relays.
struct StreamState {
  std::string session_id;               // only events of this session count
  std::string user_text;                // the user's message as the request gave it
  std::string prompt;                   // the text posted: the scaffold text first, or as above
  std::optional<std::string> reply_id;  // the assistant message being relayed
  bool part_seen = false;               // a normal end is accepted only after a part event
  std::map<std::string, std::string> texts;        // part id -> text relayed so far
  std::map<std::string, std::string> reasonings;   // part id -> reasoning relayed so far
  std::map<std::string, std::string> tool_states;  // tool call id -> last status relayed
  size_t session_events = 0;                       // events of this session read so far
};

// What the relay does after a line.
enum class Step {
  keep_reading,
  finish,  // a normal end: the end steps follow
  fail,    // the agent reported an error (already sent): no end steps
};

using Emit = std::function<void(const nlohmann::json& event)>;

// Handles one line of the engine's event stream, sending the frames it yields through `emit`.
// A line that is not valid UTF-8 ends the reading as a read error would.
Step handle_line(StreamState& state, std::string_view line, const Emit& emit);

// Whether a text or reasoning part belongs to the reply being relayed: by its message id when
// both it and the reply's are known, else unless its text is exactly the user's message or the
// prompt as posted (the engine echoes the prompt as a part of the user's own message, and for
// an empty folder that echo carries the scaffold text, which is no reply of the agent).
bool belongs_to_reply(const StreamState& state, const std::optional<std::string>& part_message_id,
                      std::string_view text);

}  // namespace chat_stream
}  // namespace publish
