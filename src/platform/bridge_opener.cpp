// The opener for the pages: addresses within the opener's scope, and revealing a file in its
// folder.
#include "platform/bridge_commands.h"
#include "platform/opener.h"

namespace platform::bridge {
namespace {

Result open_url(const Call& call) {
  std::string url = text_arg(call.args, "url");
  if (!call.context.access_authority || !call.context.access_authority->scope_allows("opener", url)) {
    return std::unexpected("url " + url + " is not allowed by the opener's scope");
  }
  platform::open_url(url);
  return Json();
}

Result reveal_item_in_dir(const Call& call) {
  auto revealed = reveal_item(text_arg(call.args, "path"));
  if (!revealed) return std::unexpected(revealed.error());
  return Json();
}

}  // namespace

void add_opener_commands(Table& table) {
  table.emplace("opener:open_url", at_once(open_url));
  table.emplace("opener:reveal_item_in_dir", at_once(reveal_item_in_dir));
}

}  // namespace platform::bridge
