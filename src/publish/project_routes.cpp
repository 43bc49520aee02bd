/*
 * Serves the project list, a project's git history, the restoring of an earlier page and the
 * snapshot, all answered as JSON. A project named in a request becomes a path only through
 * project_folder or project_folder_at, and nothing is run when they give none. The two listing
 * routes answer 200 with an empty list when there is nothing to show, while restore and snapshot
 * answer 400 with a reason.
 */
#include "publish/project_routes.h"

#include <charconv>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "publish/page_restore.h"
#include "publish/projects.h"
#include "publish/request_utils.h"
#include "publish/snapshot.h"
#include "publish/state.h"

namespace fs = std::filesystem;

namespace publish {
namespace {

constexpr size_t LISTED_PROJECTS = 12;
// One text for each way a restore can fail, from an unknown project to a commit that git refuses.
constexpr const char* RESTORE_FAILED = "could not restore that version";

fs::path projects_dir() { return data_dir() / "projects"; }

// Plain files among the projects drop out here too, since no index.html can lie below them.
std::optional<std::string> listed_name(const fs::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  std::error_code ec;
  if (!platform::is_valid_utf8(name) || !fs::is_regular_file(entry.path() / "index.html", ec)) return std::nullopt;
  return name;
}

// A time that cannot be read becomes 0, which sort_projects places after the dated projects.
uint64_t page_time(const fs::path& folder) {
  std::error_code ec;
  auto time = fs::last_write_time(folder / "index.html", ec);
  if (ec) return 0;
  auto seconds = handle_::unix_secs(time);
  return seconds ? static_cast<uint64_t>(seconds->count()) : 0;
}

// The comma depends on text already holding something, so items must not be empty; history_items
// drops empty ones for this reason.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// The "project=" value of the query, the part of the target between its first two "?".
std::string history_name(std::string_view target) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return "";
  std::string_view query = target.substr(question + 1);
  // Without a second "?" find gives npos and the whole query stays; "project=demo?x=1" is cut to
  // "project=demo".
  query = query.substr(0, query.find('?'));
  return handle_::project_query(query).value_or("");
}

// A signed decimal with an optional sign; 0 when it is not one or does not fit.
int64_t parse_ts(std::string_view text) {
  // from_chars reads a minus sign but not a plus sign, so the plus is taken off first.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12a" gives 0 rather than 12.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// Reads one line of the format that history_route asks git for: "ab12", "1700000000" and
// "snapshot" with tabs between them become the hash, ts and subject of one object.
std::string history_item(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 3) return "";
  return "{\"hash\":" + json_str(fields[0]) + ",\"ts\":" + std::to_string(parse_ts(fields[1])) +
         ",\"subject\":" + json_str(fields[2]) + "}";
}

std::vector<std::string> history_items(const std::string& log) {
  std::vector<std::string> items;
  std::string_view rest = log;
  // The limit matches the "-30" given to git log. After the final newline rest is empty, so no
  // blank line is read.
  while (!rest.empty() && items.size() < 30) {
    auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto item = history_item(line); !item.empty()) items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

Response projects_route(const Request&) {
  std::vector<ProjectEntry> entries;
  std::error_code ec;
  fs::directory_iterator listing(projects_dir(), ec);
  // A missing projects folder sets ec at once and the loop is skipped; an error while stepping
  // ends it with the entries found so far.
  for (auto it = listing; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = listed_name(*it);
    if (!name) continue;
    // Only the name was checked as UTF-8; the path above it may hold other bytes, which JSON
    // cannot carry.
    entries.push_back({*name, page_time(it->path()), platform::utf8_lossy(it->path().string())});
  }
  sort_projects(entries);
  // Cut only after sorting, because a directory is listed in no useful order and recent projects
  // could be lost.
  if (entries.size() > LISTED_PROJECTS) entries.resize(LISTED_PROJECTS);
  std::vector<std::string> items;
  for (const auto& entry : entries) items.push_back(project_item_json(entry));
  return json_response(200, "{\"projects\":[" + joined(items) + "]}");
}

Response history_route(const Request& request) {
  std::vector<std::string> items;
  if (auto folder = project_folder(history_name(request.target))) {
    // %x09 is a tab, the separator history_item splits at; %ct is the commit time in Unix seconds.
    auto log = run_project_git(project_git(*folder, {"log", "--format=%H%x09%ct%x09%s", "-30"}));
    if (log) items = history_items(platform::utf8_lossy(log->out));
  }
  return json_response(200, "{\"history\":[" + joined(items) + "]}");
}

Response restore_route(const Request& request) {
  auto body = read_json_body(request);
  std::string project = handle_::str_field(body, "project");
  std::string hash = handle_::str_field(body, "hash");
  auto folder = project_folder(project);
  // Git would read an argument that begins with "-" as an option instead of a commit.
  if (!folder || hash.starts_with('-')) return json_error(400, RESTORE_FAILED);
  // "<hash>:index.html" prints the page as that commit holds it. An unknown commit still lets git
  // start, so its exit is checked as well.
  auto shown = run_project_git(project_git(*folder, {"show", hash + ":index.html"}));
  if (!shown || !shown->ok()) return json_error(400, RESTORE_FAILED);
  // Seven characters name the version in both messages: "0a1b2c3d4e" gives "Restored 0a1b2c3".
  std::string version(platform::first_chars(hash, 7));
  if (!restore_page(*folder, shown->out, "Restored " + version, "Edit kept before restoring " + version)) {
    return json_error(400, RESTORE_FAILED);
  }
  return json_response(200, "{\"ok\":true,\"preview\":" + json_str("/preview/" + project + "/") + "}");
}

Response snapshot_route(const Request& request) {
  auto dir = handle_::body_dir(read_json_body(request));
  if (!dir || dir->empty()) return json_error(400, "no project");
  // The request gives a full path here, not a name, and it counts only when it lies directly
  // inside the projects folder.
  auto folder = project_folder_at(*dir);
  if (!folder) return json_error(400, "Project directory not found.");
  auto result = snapshot(*folder);
  if (!result) return json_error(400, result.error());
  return json_response(200, "{\"status\":" + json_str(*result) + "}");
}

}  // namespace publish
