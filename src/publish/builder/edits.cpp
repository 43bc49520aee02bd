/*
 * Turns a model's reply into the text of a page. A reply made of SEARCH/REPLACE blocks is applied
 * to a copy of the current page, one block after another; when that yields nothing,
 * edit_or_rewrite falls back to full_rewrite, which asks the model for the whole page in one
 * blocking request and passes the answer through strip_fences. Nothing here writes the page to
 * disk, and failures come back as an empty optional without a reason.
 */
#include "publish/builder/edits.h"

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/unicode.h"
#include "publish/builder/settings.h"

namespace publish {
namespace {

constexpr std::string_view kSearch = "<<<<<<< SEARCH";
constexpr std::string_view kDivider = "=======";
constexpr std::string_view kReplace = ">>>>>>> REPLACE";

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The search text and replacement of one piece after a SEARCH marker, when it is well formed.
struct Block {
  std::string_view search;
  std::string_view replacement;
};

// Reads one piece, which starts just after a SEARCH marker. A piece with A, the divider, B and the
// REPLACE marker on lines of their own gives search "A" and replacement "B". A missing or
// misordered marker gives none, so a block cut off before its REPLACE marker is not half applied.
// The views point into the reply, which must outlive them.
std::optional<Block> parse_block(std::string_view piece) {
  size_t divider = piece.find(kDivider);
  size_t replace = piece.find(kReplace);
  if (divider == std::string_view::npos || replace == std::string_view::npos || divider >= replace) {
    return std::nullopt;
  }
  size_t replacement_start = divider + kDivider.size();
  return Block{apply_search_replace_::trim_block(piece.substr(0, divider)),
               apply_search_replace_::trim_block(piece.substr(replacement_start, replace - replacement_start))};
}

}  // namespace

namespace apply_search_replace_ {
// Strips line breaks only, since leading spaces belong to the text that must match: "\n  <p>\n"
// becomes "  <p>".
std::string_view trim_block(std::string_view part) {
  auto line_end = [](char c) { return c == '\r' || c == '\n'; };
  while (!part.empty() && line_end(part.front())) part.remove_prefix(1);
  while (!part.empty() && line_end(part.back())) part.remove_suffix(1);
  return part;
}
}  // namespace apply_search_replace_

std::optional<std::string> apply_search_replace(std::string_view current_page, std::string_view reply) {
  std::string page(current_page);
  int applied = 0;
  size_t marker = reply.find(kSearch);
  while (marker != std::string_view::npos) {
    size_t start = marker + kSearch.size();
    size_t next = reply.find(kSearch, start);
    std::string_view piece = reply.substr(start, next == std::string_view::npos ? next : next - start);
    // Advanced before the checks below, because their continue would otherwise read the same piece
    // forever.
    marker = next;
    auto block = parse_block(piece);
    // An empty search text would match at position 0 and put the replacement in front of the page.
    if (!block || block->search.empty()) continue;
    // Searches the page as the earlier blocks left it and takes the first match only, so a block
    // may build on text an earlier one inserted.
    size_t at = page.find(block->search);
    if (at == std::string::npos) continue;
    page.replace(at, block->search.size(), block->replacement);
    ++applied;
  }
  if (applied == 0) return std::nullopt;
  return page;
}

std::optional<std::string> full_rewrite(std::string_view system_prompt, std::string_view current_page,
                                        std::string_view text, std::string_view model,
                                        const ModelEndpoint& endpoint) {
  std::string user = "Here is the current index.html:\n\n";
  user.append(current_page).append("\n\nApply this change and output the FULL updated index.html:\n").append(text);
  platform::Command curl = chat_command(endpoint, chat_body(system_prompt, user, model, false), false);
  // Nothing is streamed, so the only bound is on the whole answer.
  curl.timeout = builder_settings::limits().rewrite_total;
  curl.max_output = builder_settings::limits().max_answer;
  auto finished = platform::run(curl);
  // A timed-out or cut-off answer may hold only part of a page, so it is dropped whole.
  if (!finished || finished->timed_out || finished->output_cut) return std::nullopt;

  auto answer = nlohmann::json::parse(finished->out, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::nullopt;
  std::string page = strip_fences(content->get<std::string>());
  if (platform::trim_white(page).empty()) return std::nullopt;
  return page;
}

std::optional<std::string> edit_or_rewrite(std::optional<std::string> edited, std::string_view system_prompt,
                                           std::string_view current_page, std::string_view text,
                                           std::string_view model, const ModelEndpoint& endpoint) {
  if (edited) return edited;
  return full_rewrite(system_prompt, current_page, text, model, endpoint);
}

std::string strip_fences(std::string_view answer) {
  std::string_view text = platform::trim_white(answer);
  if (text.starts_with("```")) {
    if (size_t line_feed = text.find('\n'); line_feed != std::string_view::npos) {
      text.remove_prefix(line_feed + 1);
    }
    // The last fence is taken as the closing one, so backticks earlier in the page do not cut it
    // short.
    if (size_t fence = text.rfind("```"); fence != std::string_view::npos) text = text.substr(0, fence);
  }
  size_t html = find_ci_at(text, "<!doctype");
  // Tried second: in a page with both, starting at "<html" would lose the doctype.
  if (html == std::string_view::npos) html = find_ci_at(text, "<html");
  if (html != std::string_view::npos) text.remove_prefix(html);
  return std::string(platform::trim_white(text));
}

size_t find_ci_at(std::string_view haystack, std::string_view needle) {
  // Only the haystack is lowered, so a needle with an ASCII capital would never match.
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    size_t i = 0;
    while (i < needle.size() && lower_ascii(haystack[start + i]) == needle[i]) ++i;
    if (i == needle.size()) return start;
  }
  return std::string_view::npos;
}

bool find_ci(std::string_view haystack, std::string_view needle) {
  return find_ci_at(haystack, needle) != std::string_view::npos;
}

}  // namespace publish
