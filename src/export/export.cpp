/*
 * Answers an export request by packing a project's folder into a ZIP archive in memory and writing
 * it to the Downloads folder as one file. The request passes the loopback check, then the check of
 * the project name, and only then is the folder opened and walked. The walk and its callbacks
 * share one archive and one running byte total, which decides whether a file still fits the
 * budget. The read-me goes in last, and nothing is written to disk until the archive is complete.
 * Each failure ends the request with a JSON error.
 */
#include "export/export.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/tree_walk.h"
#include "publish/projects.h"
#include "publish/request_utils.h"
#include "publish/response.h"
#include "publish/site_guard.h"
#include "publish/state.h"

namespace fs = std::filesystem;
using platform::http::Request;
using platform::http::Response;

namespace export_ {
namespace {

constexpr std::string_view README_NAME = "SORVANEL_EXPORT.md";
constexpr size_t LONGEST_PROJECT_NAME = 200;
// Room beyond the file data for the headers, the names and the read-me of a usual project.
constexpr size_t ARCHIVE_HEADROOM = 16 << 20;

// Compares one whole folder name, case included, at any depth: "dist" is skipped, "distribution"
// is not. ".git" is not in the list, so the history is exported.
bool skipped_folder(const fs::path& name) {
  static constexpr std::array<std::string_view, 7> names = {"dist", "target", ".cache", ".vite", ".next",
                                                            "node_modules", "dist-desktop"};
  return std::ranges::find(names, name.native()) != names.end();
}

// The name is used to find the folder and becomes part of the ZIP's file name. Dots and slashes
// are refused, so ".." or "a/b" cannot lead to another folder. The length is counted in bytes.
bool valid_project(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& name = value.get_ref<const std::string&>();
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  return !name.empty() && name.size() <= LONGEST_PROJECT_NAME && std::ranges::all_of(name, allowed);
}

// Appends the whole file as an entry, read straight into the archive; gives the bytes read or
// the operating system's error text.
std::expected<uint64_t, std::string> add_file(ZipWriter& archive, std::string name, const platform::FoundFile& file) {
  int fd = file.open_for_reading();
  if (fd < 0) return std::unexpected(std::strerror(errno));
  // The size is only a hint for the room to make; the writer reads to the end of the file and
  // gives the count it really read. The descriptor is closed after success and failure alike, as
  // `added` carries either one.
  auto added = archive.add_file(std::move(name), fd, file.size());
  ::close(fd);
  return added;
}

// ZIP entry names use forward slashes and no "./" parts: "./src//a.txt" becomes "src/a.txt". Bytes
// that are not valid UTF-8 are replaced, so such a name differs from the one on disk.
std::string entry_name(const fs::path& relative) {
  std::string name = relative.lexically_normal().generic_string();
  std::ranges::replace(name, '\\', '/');
  return platform::utf8_lossy(name);
}

// $HOME/Downloads, else $USERPROFILE/Downloads, else the working directory.
fs::path downloads_folder() {
  // A variable that is unset or not valid UTF-8 is passed over for the next one.
  for (const char* variable : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(variable);
    if (value && platform::is_valid_utf8(value)) return fs::path(value) / "Downloads";
  }
  return ".";
}

long long now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// json_str adds the quotes and the escaping, so `text` must come in raw.
Response error(uint16_t status, std::string_view text) {
  return json_response_private(status, "{\"error\":" + json_str(text) + "}");
}

}  // namespace

Response json_response_private(uint16_t status, std::string body) {
  return publish::json_response_private(status, std::move(body));
}

std::string json_str(std::string_view text) { return publish::json_str(text); }

std::expected<void, std::string> add_dir_recursive(ZipWriter& archive, const platform::HeldFolder& root,
                                                   const fs::path& folder, uint64_t& total) {
  using platform::WalkError;
  platform::TreeVisitor take{
      .enter_folder = [](const fs::path& relative) -> std::expected<bool, WalkError> {
        // False keeps the walk out of the folder, so nothing below it is listed or counted.
        return !skipped_folder(relative.filename());
      },
      .take_file = [&](const fs::path& relative, const platform::FoundFile& file) -> std::expected<void, WalkError> {
        // Returning success without adding leaves out this file alone, and the walk goes on. With
        // 190 MiB taken, a file of 15 MiB is left out, but a later one of 5 MiB still goes in.
        // What is exported near the limit therefore depends on the order of the walk.
        if (relative.filename() == ".DS_Store" || total + file.size() > SIZE_BUDGET) return {};
        auto added = add_file(archive, entry_name(folder / relative), file);
        if (!added) return std::unexpected(WalkError{folder / relative, added.error()});
        // Counts the bytes read, not the size seen beforehand, so the total matches what the
        // archive holds even when a file changed in between.
        total += *added;
        return {};
      }};
  // Only the project's own files, read through its descriptor: a link out of it or into its
  // history, a named pipe or a device is left out, and a link back to a folder being walked is
  // not followed.
  auto walked = platform::walk_inside(root, folder, take);
  // Only the reason is passed on; the path in the error is dropped, so the user's message does not
  // name the file.
  if (!walked) return std::unexpected(walked.error().reason);
  return {};
}

// The text names folders that are left out, so a change to skipped_folder may need one here too.
std::string readme_text(std::string_view project) {
  std::string text = "# " + std::string(project) + " \u2014 exported from Sorvanel\n\n";
  text +=
      "This project was made with Sorvanel (https://sorvanel.nl/), an EU-sovereign\n"
      "tool that lets non-coders turn a plain-language brief into real, working\n"
      "software. This export is yours to keep: no Sorvanel account, licence or\n"
      "runtime is needed to run or host it.\n"
      "\n"
      "## What's in this folder\n"
      "\n"
      "The full project source, exactly as it lives on this machine, including the\n"
      "`.git` history when Sorvanel made snapshots: `git log` shows every build or\n"
      "edit as a commit. `node_modules`, the build output (`dist`) and other\n"
      "regenerable caches are left out. For an npm or Vite project, run `npm install`\n"
      "before `npm run dev` or `npm run build`.\n"
      "\n"
      "## Host it anywhere\n"
      "\n"
      "Push this folder to your own git host (GitLab, Forgejo or GitHub, for example)\n"
      "and deploy from there, or build it and upload the static output to any static\n"
      "host or to EU object storage (Scaleway Object Storage, for example). No\n"
      "Sorvanel account or backend is needed.\n"
      "\n"
      "One exception: a page that calls Sorvanel's hosted circuit-emulator endpoint\n"
      "needs Sorvanel's backend for that one feature and will not simulate circuits\n"
      "once hosted elsewhere. Everything else works standalone.\n";
  return text;
}

Response handle_export_request(const Request& request) {
  if (!publish::loopback_peer(request.peer)) return error(403, "loopback only");
  auto body = publish::read_json_body(request);
  // A body that is no object, or has no "project", gives null, which valid_project refuses like
  // any other non-string, so both end in the 400 below.
  nlohmann::json project = body.is_object() && body.contains("project") ? body["project"] : nlohmann::json();
  if (!valid_project(project)) return error(400, "invalid or missing project");
  const auto& name = project.get_ref<const std::string&>();
  // Held once: a folder swapped for a link meanwhile is not followed.
  auto folder = publish::held_project_folder(name);
  if (!folder) return error(404, "project not found");
  std::error_code ec;

  // Room for the whole budget is set aside at once, so the archive never moves while it grows.
  ZipWriter archive(SIZE_BUDGET + ARCHIVE_HEADROOM);
  uint64_t total = 0;
  // The empty path stands for the project folder itself, so entry names start directly below it.
  if (auto walked = add_dir_recursive(archive, *folder, {}, total); !walked) {
    return error(500, "could not read project files: " + walked.error());
  }
  // Added outside the budget, so the read-me is there even when the files have used it up.
  archive.add(std::string(README_NAME), readme_text(name));
  // The archive's counts are 16 bits wide; a larger count would make a broken archive.
  if (archive.size() > MAX_ZIP_ENTRIES) {
    return error(500, "could not read project files: more than 65535 files, the most a ZIP archive holds");
  }
  std::string bytes = std::move(archive).finish();

  // Downloads is touched only now, so a project that could not be read leaves no folder or partial
  // file behind.
  fs::path downloads = downloads_folder();
  fs::create_directories(downloads, ec);
  if (ec) return error(500, "could not find your Downloads folder: " + ec.message());
  // The time in seconds keeps earlier exports apart, as in "demo-sorvanel-export-1700000000.zip".
  fs::path file = downloads / (name + "-sorvanel-export-" + std::to_string(now_seconds()) + ".zip");
  if (auto written = platform::write_file_atomic(file, bytes); !written) {
    return error(500, "could not write the export: " + written.error());
  }
  // The path is made valid UTF-8 because JSON text must be. "bytes" is the size of the whole ZIP
  // file, headers and read-me included, not the total of the walk.
  return json_response_private(200, "{\"ok\":true,\"path\":" + json_str(platform::utf8_lossy(file.string())) +
                                        ",\"bytes\":" + std::to_string(bytes.size()) + "}");
}

}  // namespace export_
