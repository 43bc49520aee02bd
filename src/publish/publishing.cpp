#include "publish/publishing.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/text.h"
#include "publish/package_scripts.h"
#include "publish/projects.h"
#include "publish/request_utils.h"
#include "publish/server.h"
#include "publish/state.h"

namespace fs = std::filesystem;

namespace publish {
namespace {

constexpr const char* NOT_FOUND = "Project directory not found.";
constexpr const char* BUILD_FAILED = "The project's build failed — check it builds locally first.";
constexpr const char* NO_OUTPUT = "Build finished but no output folder (dist/build/out/public) was found.";
constexpr const char* NO_WEB_PROJECT = "No web project here — need an index.html or a package.json build script.";
constexpr const char* BUILD_OUTPUTS[] = {"dist", "build", "out", "public", ".output/public"};

// Any public address does: the connect only makes the system pick the outgoing interface.
constexpr const char* OUTSIDE_ADDRESS = "1.1.1.1";
constexpr uint16_t OUTSIDE_PORT = 80;

std::expected<void, std::string> build(const fs::path& project) {
  std::string manager = pkg_manager(project);
  install_when_needed(manager, project);
  std::string command_text = manager + " run build";
  if (auto why = platform::unstartable(manager)) return std::unexpected("Could not run `" + command_text + "`: " + *why);
  auto finished = platform::run(package_command(manager, {"run", "build"}, project));
  if (!finished) return std::unexpected("Could not run `" + command_text + "`: " + finished.error());
  if (!finished->ok()) return std::unexpected(BUILD_FAILED);
  return {};
}

// The folder whose files make up the site, below the project: the build's output, or the
// project itself (empty). Looking by name only picks the folder; the copy checks what it is.
std::expected<fs::path, std::string> site_source(const fs::path& project) {
  std::error_code ec;
  if (has_script(project, "build")) {
    if (auto built = build(project); !built) return std::unexpected(built.error());
    for (const char* output : BUILD_OUTPUTS) {
      if (fs::is_directory(project / output, ec)) return output;
    }
    return std::unexpected(NO_OUTPUT);
  }
  if (fs::is_regular_file(project / "index.html", ec)) return fs::path();
  return std::unexpected(NO_WEB_PROJECT);
}

std::string slug_of(const fs::path& project) {
  std::string name = project.filename().string();
  return slugify(name.empty() || !platform::is_valid_utf8(name) ? "site" : name);
}

// Copies the site beside the published one first, so that a copy that fails half-way is never
// served, then puts it in place of the earlier copy in one step. Only what lies inside the
// project, held open since before the build, is copied: a link out of it, or into its history,
// is left out, and so is whatever its name is swapped for meanwhile.
std::expected<void, std::string> stage_and_swap(const platform::HeldFolder& project, const fs::path& source,
                                                const fs::path& published,
                                                const std::string& slug) {
  auto fail = [](const std::string& why) { return std::unexpected("Could not stage files: " + why); };
  platform::make_dirs(published);
  std::string pattern = (published / (".staging-" + slug + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(std::strerror(errno));
  fs::path staging = pattern;
  auto result = [&]() -> std::expected<void, std::string> {
    if (auto copied = copy_dir(project, source, staging / slug); !copied) return fail(copied.error());
    if (auto swapped = platform::swap_in_folder(staging / slug, published / slug); !swapped) return fail(swapped.error());
    return {};
  }();
  std::error_code ec;
  fs::remove_all(staging, ec);
  return result;
}

}  // namespace

std::expected<std::string, std::string> publish_project(const fs::path& published, const fs::path& project) {
  // The real folder of that name, not a link; the copy reads only through this descriptor.
  auto held = platform::hold_child_folder(project.parent_path(), project.filename().native());
  if (!held) return std::unexpected(NOT_FOUND);
  auto source = site_source(project);
  if (!source) return std::unexpected(source.error());
  std::string slug = slug_of(project);
  if (auto staged = stage_and_swap(*held, *source, published, slug); !staged) return std::unexpected(staged.error());
  return published_url(local_network_address(), slug);
}

std::string local_network_address() {
  const std::string fallback = "127.0.0.1";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fallback;
  sockaddr_in any{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_ANY)}, .sin_zero = {}};
  sockaddr_in outside{.sin_family = AF_INET, .sin_port = htons(OUTSIDE_PORT), .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, OUTSIDE_ADDRESS, &outside.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  bool found = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
               ::connect(fd, reinterpret_cast<sockaddr*>(&outside), sizeof outside) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
               ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr;
  ::close(fd);
  return found ? std::string(text) : fallback;
}

std::string published_url(const std::string& address, const std::string& slug) {
  // A loopback address would open the site on the shell's own origin; the content host keeps
  // published pages apart from it.
  std::string host = address == "127.0.0.1" ? "localhost" : address;
  return "http://" + host + ":" + std::to_string(CONTROL_PORT) + "/p/" + slug + "/";
}

Response publish_route(const Request& request, const fs::path& published) {
  auto dir = handle_::body_dir(read_json_body(request));
  if (!dir || dir->empty()) return json_error(400, "No project open to publish yet.");
  auto folder = project_folder_at(*dir);
  if (!folder) return json_error(400, NOT_FOUND);
  auto url = publish_project(published, *folder);
  if (!url) return json_error(400, url.error());
  return json_response(200, "{\"url\":" + json_str(*url) + "}");
}

}  // namespace publish
