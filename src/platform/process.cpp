#include "platform/process.h"

#include "platform/files.h"
#include "platform/known_dirs.h"
#include "platform/spawner.h"
#include "platform/threads.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

constexpr const char* DEFAULT_PATH = "/bin:/usr/bin";  // execvp's when PATH is unset

// A child that dies while we feed it must not kill us with SIGPIPE; a failed write is enough.
const bool sigpipe_ignored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct Pipe {
  int read = -1;
  int write = -1;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  return Pipe{fds[0], fds[1]};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The secrets of the program's own environment (its control-server token, the GitLab client
// secret, the model service's keys) and those it hands to one child alone (the kernel's token,
// the engine's password, the push token). No child inherits them; a child they are meant for
// gets its own value through Command::env.
constexpr const char* SECRET_VARIABLES[] = {
    "SORVANEL_API_TOKEN", "SORVANEL_GITLAB_CLIENT_SECRET", "SCALEWAY_API_KEY",     "SCALEWAY_SECRET_KEY",
    "SV_NB_TOKEN",        "OPENCODE_SERVER_PASSWORD",      "SORVANEL_PUSH_TOKEN",
};

// The places a PATH entry must not lie in: where any local user, or a confined program, may
// write (a program planted there would run outside the sandbox with the program's rights).
std::vector<std::filesystem::path> untrusted_places() {
  std::vector<std::filesystem::path> places{"/tmp", "/dev/shm"};
  const char* home = std::getenv("HOME");
  if (home && *home) {
    places.push_back(std::filesystem::path(home) / ".bun");
    places.push_back(std::filesystem::path(home) / "Library" / "pnpm");
  }
  places.push_back(xdg_base_dir("XDG_CONFIG_HOME", ".config"));  // holds the data folder
  return places;
}

bool trusted_folder(const std::string& dir, const std::vector<std::filesystem::path>& untrusted) {
  std::filesystem::path folder(dir);
  if (!folder.is_absolute()) return false;  // relative to a child's working folder: a project
  return std::ranges::none_of(untrusted, [&](const auto& place) {
    return is_inside(place, folder) || is_inside(place.lexically_normal(), folder.lexically_normal());
  });
}

std::vector<std::string> path_entries(std::string_view dirs) {
  std::vector<std::string> entries;
  while (true) {
    auto colon = dirs.find(':');
    entries.emplace_back(dirs.substr(0, colon));
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return entries;
}

std::string joined(const std::vector<std::string>& dirs) {
  std::string text;
  for (const auto& dir : dirs) text += (text.empty() ? "" : ":") + dir;
  return text;
}

std::vector<std::string> environment_for(const Command& command) {
  std::map<std::string, std::string> env;
  if (!command.clear_env) {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      auto eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = text.substr(0, eq);
      if (command.inherits && !command.inherits(name)) continue;
      env[std::string(name)] = std::string(text.substr(eq + 1));
    }
    if (!command.inherits && env.contains("PATH")) env["PATH"] = joined(trusted_search_path());
  }
  for (const char* name : SECRET_VARIABLES) env.erase(name);
  for (const auto& name : command.env_unset) env.erase(name);
  for (const auto& [name, value] : command.env) env[name] = value;
  std::vector<std::string> flat;
  for (const auto& [name, value] : env) flat.push_back(name + "=" + value);
  return flat;
}

void write_all_and_close(int fd, const std::string& data) {
  write_all(fd, data);
  ::close(fd);
}

// Everything a started child leaves to the parent.
struct Started {
  Child child;
  std::vector<std::pair<int, std::string>> feeds;  // parent's write ends with their bytes
  std::vector<int> relays;  // read ends of the Stream::relay outputs
};

void kill_child(const Child& child, bool group) {
  if (group) ::kill(-child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
}

// Ends a child the caller cannot look after: killed, its streams closed, reaped.
void abandon(Child& child, bool group) {
  kill_child(child, group);
  close_fd(child.out);
  close_fd(child.err);
  wait_child(child.pid);
}

// Reads what is there on `fd` into `sink`, or on to the program's standard error when there is
// no sink (a relayed stream); false once the stream has ended.
bool take_output(int fd, std::string* sink, std::optional<size_t> max = std::nullopt, bool* cut = nullptr) {
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  if (sink) {
    // Past `max` the rest is dropped and `cut` says so; the caller ends the child.
    size_t room = max ? *max - std::min(*max, sink->size()) : static_cast<size_t>(n);
    sink->append(buffer, std::min(room, static_cast<size_t>(n)));
    if (cut && room < static_cast<size_t>(n)) *cut = true;
  } else {
    write_all(STDERR_FILENO, std::string_view(buffer, static_cast<size_t>(n)));
  }
  return true;
}

// Passes what a spawned child writes on its relayed streams to the program's standard error
// until they end, on a thread of its own. An error when no thread can be made; the descriptors
// are closed then.
std::expected<void, std::string> relay_in_background(std::vector<int> fds) {
  if (fds.empty()) return {};
  auto relaying = spawn_thread([fds] {
    std::vector<pollfd> open;
    for (int fd : fds) open.push_back({fd, POLLIN, 0});
    while (!open.empty()) {
      if (::poll(open.data(), open.size(), -1) < 0 && errno != EINTR) break;
      for (size_t i = open.size(); i-- > 0;) {
        if (!open[i].revents || take_output(open[i].fd, nullptr)) continue;
        ::close(open[i].fd);
        open.erase(open.begin() + static_cast<long>(i));
      }
    }
    for (const auto& entry : open) ::close(entry.fd);
  });
  if (!relaying) {
    for (int fd : fds) ::close(fd);
  }
  return relaying;
}

// Where execve looks for the program, in order, as execvp would: a name with a slash is used as
// given, any other is looked up in `dirs`.
std::vector<std::string> candidates_for(const std::string& program, const std::vector<std::string>& dirs) {
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> found;
  for (const auto& dir : dirs) found.push_back((dir.empty() ? "." : dir) + "/" + program);
  return found;
}

std::expected<Started, std::string> start(const Command& command) {
  spawner::Plan plan;
  std::vector<int> to_close_in_parent;
  Started started;
  auto fail = [&](std::string message) -> std::expected<Started, std::string> {
    for (int fd : to_close_in_parent) ::close(fd);
    close_fd(started.child.out);
    close_fd(started.child.err);
    for (auto& feed : started.feeds) ::close(feed.first);
    for (int fd : started.relays) ::close(fd);
    return std::unexpected(std::move(message));
  };

  bool has_stdin = false;
  for (const auto& [target, data] : command.inputs) {
    auto pipe = make_pipe();
    if (!pipe) return fail(pipe.error());
    plan.dups.emplace_back(pipe->read, target);
    to_close_in_parent.push_back(pipe->read);
    started.feeds.emplace_back(pipe->write, data);
    has_stdin = has_stdin || target == 0;
  }
  for (const auto& [fd, target] : command.descriptors) {
    plan.dups.emplace_back(fd, target);
    has_stdin = has_stdin || target == 0;
  }
  if (!has_stdin) plan.to_null.push_back(0);

  auto route_output = [&](Stream mode, int target, int& parent_end) -> std::expected<void, std::string> {
    if (mode == Stream::inherit) return {};
    if (mode == Stream::discard) {
      plan.to_null.push_back(target);
      return {};
    }
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    plan.dups.emplace_back(pipe->write, target);
    to_close_in_parent.push_back(pipe->write);
    (mode == Stream::relay ? started.relays.emplace_back() : parent_end) = pipe->read;
    return {};
  };
  if (auto r = route_output(command.out, 1, started.child.out); !r) return fail(r.error());
  if (auto r = route_output(command.err, 2, started.child.err); !r) return fail(r.error());

  plan.limits = command.limits;
  plan.cwd = command.cwd.string();
  plan.own_process_group = command.own_process_group;
  plan.dies_with_program = !command.outlives_program;
  plan.candidates = candidates_for(command.program, trusted_search_path());
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  for (auto& arg : args) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  auto env = environment_for(command);
  for (auto& entry : env) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);

  auto pid = spawner::start(plan);
  if (!pid) return fail("could not start " + command.program + ": " + std::strerror(pid.error()));
  for (int fd : to_close_in_parent) ::close(fd);
  started.child.pid = *pid;
  return started;
}

// Writes to the non-blocking pipe what it takes now of `rest`; false once the feed is over (all
// of it written, or the child closed its end), true while bytes wait for room.
bool feed_some(int fd, std::string_view& rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      return true;
    } else if (n >= 0 || errno != EINTR) {
      return false;
    }
  }
  return false;
}

void set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// Feeds a spawned child its inputs: what a pipe takes at once is written here (an input
// usually fits), the rest by a thread of its own. An error when such a thread cannot be made;
// every descriptor is closed then.
std::expected<void, std::string> feed_in_background(std::vector<std::pair<int, std::string>> feeds) {
  for (size_t i = 0; i < feeds.size(); ++i) {
    auto& [fd, data] = feeds[i];
    set_blocking(fd, false);
    std::string_view rest = data;
    if (!feed_some(fd, rest)) {
      ::close(fd);
      continue;
    }
    set_blocking(fd, true);
    auto writer = spawn_thread([fd = fd, rest = std::string(rest)] { write_all_and_close(fd, rest); });
    if (!writer) {
      for (size_t j = i; j < feeds.size(); ++j) ::close(feeds[j].first);
      return writer;
    }
  }
  return {};
}

}  // namespace

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::expected<bool, std::string> child_running(pid_t pid) {
  int status = 0;
  pid_t found = 0;
  while ((found = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (found < 0) return std::unexpected(std::string(std::strerror(errno)));
  return found == 0;
}

std::vector<std::string> trusted_search_path() {
  const char* path = std::getenv("PATH");
  auto untrusted = untrusted_places();
  std::vector<std::string> dirs;
  for (auto& dir : path_entries(path ? path : DEFAULT_PATH)) {
    if (trusted_folder(dir, untrusted)) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::optional<std::string> unstartable(const std::string& program) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) != 0) return std::strerror(errno);
    if (fs::is_directory(program, ec)) return std::strerror(EACCES);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  for (const auto& candidate : candidates_for(program, path_entries(path ? path : DEFAULT_PATH))) {
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return std::nullopt;
  }
  return std::strerror(ENOENT);
}

std::string read_all_and_close(int fd) {
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::expected<Child, std::string> spawn(const Command& command) {
  auto started = start(command);
  if (!started) return std::unexpected(started.error());
  if (auto relayed = relay_in_background(std::move(started->relays)); !relayed) {
    for (auto& feed : started->feeds) ::close(feed.first);
    abandon(started->child, command.own_process_group);
    return std::unexpected(relayed.error());
  }
  if (auto fed = feed_in_background(std::move(started->feeds)); !fed) {
    abandon(started->child, command.own_process_group);
    return std::unexpected(fed.error());
  }
  return started->child;
}

std::expected<void, std::string> spawn_detached(const Command& command) {
  Command quiet = command;
  if (quiet.out == Stream::pipe) quiet.out = Stream::discard;
  if (quiet.err == Stream::pipe) quiet.err = Stream::discard;
  auto child = spawn(quiet);
  if (!child) return std::unexpected(child.error());
  if (auto reaper = spawn_thread([pid = child->pid] { wait_child(pid); }); !reaper) {
    abandon(*child, quiet.own_process_group);
    return reaper;
  }
  return {};
}

std::expected<Finished, std::string> run(const Command& command) {
  auto started = start(command);
  if (!started) return std::unexpected(started.error());
  Child child = started->child;
  // One poll serves the child's outputs and its inputs, so a run needs no thread of its own.
  struct Feed {
    int fd;
    std::string_view rest;
  };
  std::vector<Feed> feeds;
  for (auto& [fd, data] : started->feeds) {
    set_blocking(fd, false);
    feeds.push_back({fd, data});
  }

  Finished result;
  using clock = std::chrono::steady_clock;
  auto deadline = command.timeout ? clock::now() + *command.timeout : clock::time_point::max();
  // Each open output with the text it is read into; a relayed one goes to standard error.
  std::vector<std::pair<int*, std::string*>> open;
  if (child.out >= 0) open.emplace_back(&child.out, &result.out);
  if (child.err >= 0) open.emplace_back(&child.err, &result.err);
  for (int& fd : started->relays) open.emplace_back(&fd, nullptr);
  while (!open.empty() || !feeds.empty()) {
    std::vector<pollfd> fds;
    for (auto& [fd, sink] : open) fds.push_back({*fd, POLLIN, 0});
    for (auto& feed : feeds) fds.push_back({feed.fd, POLLOUT, 0});
    int wait_ms = -1;
    if (command.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      wait_ms = static_cast<int>(std::max<long>(0, left.count()));
    }
    int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      result.timed_out = true;
      kill_child(child, command.own_process_group);
      break;
    }
    // Back to front, so that erasing an entry leaves the earlier ones where they are.
    for (size_t i = fds.size(); i-- > open.size();) {
      Feed& feed = feeds[i - open.size()];
      if (fds[i].revents && !feed_some(feed.fd, feed.rest)) {
        ::close(feed.fd);
        feeds.erase(feeds.begin() + static_cast<long>(i - open.size()));
      }
    }
    for (size_t i = open.size(); i-- > 0;) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ||
          take_output(fds[i].fd, open[i].second, command.max_output, &result.output_cut)) {
        continue;
      }
      close_fd(*open[i].first);
      open.erase(open.begin() + static_cast<long>(i));
    }
    if (result.output_cut) {
      kill_child(child, command.own_process_group);
      break;
    }
  }
  for (auto& feed : feeds) ::close(feed.fd);
  close_fd(child.out);
  close_fd(child.err);
  for (int& fd : started->relays) close_fd(fd);

  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace platform
