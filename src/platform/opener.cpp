/*
 * Chooses the opener at compile time and starts it detached with a single argument. Both public
 * calls end in start_opener, which drops the result of the start, so an error from reveal_item
 * speaks only of the path it was given.
 */
#include "platform/opener.h"

#include "platform/process.h"

namespace platform {

const char* opener_program() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

namespace {

void start_opener(const std::string& argument) {
  Command command{.program = opener_program(), .args = {argument}};
  command.out = Stream::discard;
  command.err = Stream::discard;
  command.outlives_program = true;  // the browser stays open after Sorvanel ends
  (void)spawn_detached(command);
}

}  // namespace

void open_url(const std::string& url) { start_opener(url); }

std::expected<void, std::string> reveal_item(const std::filesystem::path& item) {
  std::error_code ec;
  if (!item.is_absolute()) return std::unexpected("path " + item.string() + " is not absolute");
  if (!std::filesystem::exists(item, ec)) return std::unexpected("path " + item.string() + " does not exist");
  std::filesystem::path folder = item.lexically_normal();
  if (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();  // "/a/b/" is "/a/b"
  // "/a/b" opens "/a"; the root has no relative part and is opened itself.
  start_opener(folder.has_relative_path() ? folder.parent_path().string() : folder.string());
  return {};
}

}  // namespace platform

