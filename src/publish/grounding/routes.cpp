/*
 * Serves the library folder and the pack switches to the shell as JSON. A POST first changes the
 * stored state, and a successful one then answers in the same form as a GET, from state read back
 * after the change. Nothing is held between requests.
 */
#include "publish/grounding/routes.h"

#include <filesystem>
#include <system_error>

#include "platform/known_dirs.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "publish/grounding/library.h"
#include "publish/request_utils.h"

namespace publish {
namespace {

constexpr const char* NO_LIBRARY = R"({"path":"","count":0})";

std::string dump_json(const nlohmann::json& value) {
  // Bytes that are not UTF-8 become replacement characters; the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response library_state() {
  auto folder = get_library();
  if (!folder) return json_response(200, NO_LIBRARY);
  // The count comes from a new scan of the folder on each request and stops at MAX_FOUND.
  return json_response(200, R"({"path":)" + json_str(*folder) + R"(,"count":)" +
                                std::to_string(library_docs(*folder).size()) + "}");
}

// The folder a typed path names: "~" and "~/…" are in the home folder, and so is a relative
// path, since nobody who types one means the program's working folder.
std::string folder_in_home(const std::string& typed) {
  auto home = platform::known_directory("home", "");
  if (!home || home->empty()) return typed;
  // With a known home folder, "~/Docs" and "Docs" both give Docs inside it, and "/srv/docs" stays
  // as typed. The "~" forms must be tested before the relative case, which would otherwise take
  // them as ordinary names.
  if (typed == "~") return home->string();
  if (typed.starts_with("~/")) return (*home / typed.substr(2)).string();
  if (!typed.starts_with("/")) return (*home / typed).string();
  return typed;
}

Response set_library_folder(const Request& request) {
  // A body that yields no path counts as an empty one, and so forgets the folder.
  std::string typed(platform::trim_white(handle_::body_path(read_json_body(request)).value_or("")));
  if (typed.empty()) {
    clear_library();
    return json_response(200, NO_LIBRARY);
  }
  std::string folder = folder_in_home(typed);
  std::error_code ec;
  // A folder that cannot be examined is refused like a missing one, and the folder stored before
  // stays in place.
  if (!std::filesystem::is_directory(folder, ec)) {
    return json_error(400, "that folder doesn't exist (looked for " + platform::utf8_lossy(folder) + ")");
  }
  set_library(folder);
  return library_state();
}

}  // namespace

Response library_route(const Request& request) {
  return request.method == "POST" ? set_library_folder(request) : library_state();
}

Response packs_route(const Request& request) {
  if (request.method == "POST") {
    auto body = read_json_body(request);
    auto id = body.is_object() ? body.find("id") : body.end();
    auto enabled = body.is_object() ? body.find("enabled") : body.end();
    // Both members must be there with the right type, else nothing is stored. The answer is the
    // manifest with status 200 in either case.
    if (body.is_object() && id != body.end() && id->is_string() && enabled != body.end() && enabled->is_boolean()) {
      set_pack_enabled(id->get<std::string>(), enabled->get<bool>());
    }
  }
  return json_response(200, dump_json(packs_manifest()));
}

}  // namespace publish
