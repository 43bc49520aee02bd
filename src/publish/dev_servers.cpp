#include "publish/dev_servers.h"

#include <unistd.h>

#include "lib/engine.h"
#include "platform/threads.h"
#include "platform/unicode.h"
#include "publish/package_scripts.h"
#include "publish/projects.h"
#include "publish/request_utils.h"
#include "publish/state.h"

namespace fs = std::filesystem;

namespace publish {
namespace {

constexpr size_t READ_BUFFER = 8 * 1024;

// Calls `on_line` with every line of the descriptor (line ending removed) until the stream ends
// or a read fails, then closes it.
template <class OnLine>
void read_lines(int fd, OnLine&& on_line) {
  char buffer[READ_BUFFER];
  std::string pending;
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      on_line(line);
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) on_line(std::string_view(pending));
  ::close(fd);
}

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
  platform::spawn_thread([out = child->out, channel] { dev_url_watcher(out, channel); });
  platform::spawn_thread([err = child->err] { drain_output(err); });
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
  bool found = false;
  read_lines(out, [&](std::string_view line) {
    if (found) return;
    if (auto url = parse_dev_url(line)) {
      channel->send(*url);
      found = true;
    }
  });
  channel->close();
}

void drain_output(int err) {
  read_lines(err, [](std::string_view) {});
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
