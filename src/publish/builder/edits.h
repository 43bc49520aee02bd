// Page edits: SEARCH/REPLACE blocks applied to the current page, the whole-page rewrite that
// stands in when no block applies, and the cleaning of an answer that should be a page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "publish/builder/model_request.h"

namespace publish {

// The page with every applicable block of the reply applied in order; none when none applied.
std::optional<std::string> apply_search_replace(std::string_view current_page, std::string_view reply);

namespace apply_search_replace_ {
// The part without carriage returns and line feeds at either end.
std::string_view trim_block(std::string_view part);
}  // namespace apply_search_replace_

// Asks the model (not streamed) for the whole updated page; none when nothing usable came back.
std::optional<std::string> full_rewrite(std::string_view system_prompt, std::string_view current_page,
                                        std::string_view text, std::string_view model,
                                        const ModelEndpoint& endpoint);

// The edited page when there is one, else the whole-page rewrite (made only then).
std::optional<std::string> edit_or_rewrite(std::optional<std::string> edited, std::string_view system_prompt,
                                           std::string_view current_page, std::string_view text,
                                           std::string_view model, const ModelEndpoint& endpoint);

// The page part of a model answer: fences and text before the HTML removed, trimmed.
std::string strip_fences(std::string_view answer);

// Whether the needle occurs in the haystack with the haystack's ASCII capitals read as small
// letters (needles are written in small letters).
bool find_ci(std::string_view haystack, std::string_view needle);

// Position of the first such occurrence, or npos.
size_t find_ci_at(std::string_view haystack, std::string_view needle);

}  // namespace publish
