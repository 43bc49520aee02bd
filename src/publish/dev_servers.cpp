#include "publish/dev_servers.h"

#include <unistd.h>

#include "lib/engine.h"
#include "platform/line_reader.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "platform/unicode.h"
#include "publish/package_scripts.h"
#include "publish/projects.h"
#include "publish/request_utils.h"
#include "publish/state.h"

namespace fs = std::filesystem;

namespace publish {
namespace {

// The most of one output line that is kept. The readers hold only the current line, so a server
// that prints without line feeds costs no memory; the rest of a longer line is dropped.
constexpr size_t MAX_LINE = 8 * 1024;

// Takes a server out of the registry and stops it with everything it started.
void stop_server(std::map<std::string, DevServer>::iterator at) {
  kill_child_group(at->second.child);
  DEV_SERVERS.servers.erase(at);
}

// The registered server's address while its process runs; a server that has ended is dropped.
std::optional<std::string> running_server(const std::string& slug) {
  auto at = DEV_SERVERS.servers.find(slug);
  if (at == DEV_SERVERS.servers.end()) return std::nullopt;
  auto running = platform::child_running(at->second.child.pid);
  if (running && *running) return at->second.url;
  DEV_SERVERS.servers.erase(at);
  return std::nullopt;
}

std::optional<platform::Child> start_server(const fs::path& project) {
  std::string manager = pkg_manager(project);
  install_when_needed(manager, project);
  if (platform::unstartable(manager)) return std::nullopt;
  platform::Command command = package_command(manager, {"run", "dev"}, project);
  // Plain output and no browser window of the server's own.
  command.env.insert(command.env.end(), {{"NO_COLOR", "1"}, {"FORCE_COLOR", "0"}, {"BROWSER", "none"}});
  command.out = platform::Stream::pipe;
  command.err = platform::Stream::pipe;
  command.own_process_group = true;  // so that a kill reaches everything the script started
  auto child = platform::spawn(command);
  if (!child) return std::nullopt;
  return *child;
}

}  // namespace

void UrlChannel::send(std::string text) {
  std::lock_guard guard(lock_);
  if (!text_) text_ = std::move(text);
  changed_.notify_all();
}

void UrlChannel::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  changed_.notify_all();
}

std::optional<std::string> UrlChannel::receive_for(std::chrono::milliseconds wait) {
  std::unique_lock guard(lock_);
  changed_.wait_for(guard, wait, [&] { return text_ || closed_; });
  return text_;
}

std::optional<std::string> ensure_dev_server(const std::string& slug, const fs::path& project,
                                             std::chrono::milliseconds wait) {
  if (!has_script(project, "dev")) {
    std::lock_guard guard(DEV_SERVERS.lock);
    if (auto at = DEV_SERVERS.servers.find(slug); at != DEV_SERVERS.servers.end()) stop_server(at);
    return std::nullopt;
  }
  std::lock_guard start_guard(DEV_SERVERS.starting);
  {
    std::lock_guard guard(DEV_SERVERS.lock);
    if (auto url = running_server(slug)) return url;
    while (!DEV_SERVERS.servers.empty()) stop_server(DEV_SERVERS.servers.begin());
  }
  auto child = start_server(project);
  if (!child) return std::nullopt;
  auto channel = std::make_shared<UrlChannel>();
  auto watching = platform::spawn_thread([out = child->out, channel] { dev_url_watcher(out, channel); });
  if (!watching) ::close(child->out);
  auto draining = platform::spawn_thread([err = child->err] { drain_output(err); });
  if (!draining) ::close(child->err);
  if (!watching || !draining) {
    platform::log_line("development server: " + (watching ? draining : watching).error());
    kill_child_group(*child);
    return std::nullopt;
  }
  auto url = channel->receive_for(wait);
  if (!url) {
    kill_child_group(*child);
    return std::nullopt;
  }
  std::lock_guard guard(DEV_SERVERS.lock);
  DEV_SERVERS.servers[slug] = DevServer{*child, *url};
  return url;
}

void stop_dev_servers() {
  std::lock_guard guard(DEV_SERVERS.lock);
  while (!DEV_SERVERS.servers.empty()) stop_server(DEV_SERVERS.servers.begin());
}

std::optional<std::string> parse_dev_url(std::string_view line) {
  constexpr std::string_view SCHEME = "http://";
  auto at = line.find(SCHEME);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + SCHEME.size());
  std::string_view host_port = platform::trim_white(rest.substr(0, rest.find('/')));
  auto colon = host_port.rfind(':');
  std::string_view port = colon == std::string_view::npos ? host_port : host_port.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::string host(host_port);
  for (size_t found; (found = host.find("0.0.0.0")) != std::string::npos;) host.replace(found, 7, "localhost");
  return std::string(SCHEME) + host + "/";
}

void dev_url_watcher(int out, std::shared_ptr<UrlChannel> channel) {
  platform::LineReader reader(out, {.max_line = MAX_LINE});
  std::string line;
  bool found = false;
  // A line cut at the cap is not read for an address: the cut could fall inside the port.
  for (platform::LineReader::Status status; (status = reader.next(line)) != platform::LineReader::Status::end;) {
    if (found || status != platform::LineReader::Status::line) continue;
    if (auto url = parse_dev_url(line)) {
      channel->send(*url);
      found = true;
    }
  }
  ::close(out);
  channel->close();
}

void drain_output(int err) {
  platform::LineReader reader(err, {.max_line = MAX_LINE});
  std::string line;
  while (reader.next(line) != platform::LineReader::Status::end) {
  }
  ::close(err);
}

Response preview_route(const Request& request) {
  std::string name = handle_::str_field(read_json_body(request), "project");
  if (name.empty()) return json_error(400, "no project");
  std::string slug = slugify(name);
  // A folder that a link leads out of the projects gets no development server.
  auto folder = project_folder(slug);
  auto url = folder ? ensure_dev_server(slug, *folder) : std::nullopt;
  return json_response(200, "{\"url\":" + json_str(url.value_or("/preview/" + slug + "/")) + "}");
}

}  // namespace publish
