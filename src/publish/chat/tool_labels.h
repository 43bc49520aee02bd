// Short human labels for the tools the agent runs ("Reading index.html").
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace publish {

// The label of a tool call, from the tool's name, its input (whose "filePath" names the file
// it works on) and the title the engine gave the call.
std::string tool_label(const std::string& tool, const nlohmann::json& input, const std::optional<std::string>& title);

}  // namespace publish
