// Grounding text for the page builder: a block of the user's own documents that goes after
// the request in the model's prompt. Both functions read everything afresh on every call and
// give none when there is nothing to add.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace publish {

// The "YOUR DOCUMENTS" block from the documents attached to a request: `docs` is the request's
// "docs" member as sent, a list of {"name", "data": Base64 PDF bytes}.
std::optional<std::string> build_doc_grounding(const nlohmann::json& docs);

// The "YOUR DOCUMENT LIBRARY" block: the library folder's passages that best match the words
// of the request text, when the library pack is on.
std::optional<std::string> compose_grounding(std::string_view request_text);

}  // namespace publish
