#include "lib/engine.h"

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/engine_config.h"
#include "lib/engine_record.h"
#include "lib/locations.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "sandbox/sandbox.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* NAMES_BESIDE_PROGRAM[] = {"opencode", "opencode-aarch64-apple-darwin",
                                                "opencode-x86_64-apple-darwin"};
constexpr auto CONNECT_PAUSE = std::chrono::milliseconds(300);

fs::path program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

struct ProcessStatus {
  char state;
  pid_t parent;
};

// From "pid (comm) state ppid ...", read after the last ")" since comm may hold anything; none
// when the process is gone.
std::optional<ProcessStatus> process_status(pid_t pid) {
  auto stat = platform::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 4 > stat->size()) return std::nullopt;
  ProcessStatus status{(*stat)[close + 2], 0};
  std::from_chars(stat->data() + close + 4, stat->data() + stat->size(), status.parent);
  return status;
}

// Stops the process and waits until it has (a few seconds at most): stopped, it makes no child.
void hold(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return;
  for (int i = 0; i < 300; ++i) {
    auto status = process_status(pid);
    if (!status || std::strchr("TtZX", status->state)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (fs::directory_iterator at("/proc", ec), end; !ec && at != end; at.increment(ec)) {
    std::string name = at->path().filename().string();
    pid_t pid = 0;
    auto [stop, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || stop != name.data() + name.size()) continue;
    auto status = process_status(pid);
    if (status && status->parent == parent) children.push_back(pid);
  }
  return children;
}

}  // namespace

std::string find_engine(const fs::path& dir, std::span<const char* const> system_locations) {
  const char* chosen = std::getenv("OPENCODE_BIN");
  if (chosen && *chosen && platform::is_valid_utf8(chosen)) return chosen;
  for (const char* name : NAMES_BESIDE_PROGRAM) {
    std::error_code ec;
    if (fs::is_regular_file(dir / name, ec)) return platform::utf8_lossy((dir / name).string());
  }
  for (const char* location : system_locations) {
    std::error_code ec;
    if (fs::exists(location, ec)) return location;
  }
  return "opencode";
}

platform::Command engine_command(const std::string& program, const fs::path& config_dir, const fs::path& engine_data_dir,
                                 const fs::path& data_dir, const std::string& password) {
  platform::Command command = sandbox::lasting_command(program, data_dir);
  command.args.insert(command.args.end(), {"serve", "--port", std::to_string(ENGINE_PORT), "--hostname", "127.0.0.1"});
  command.cwd = data_dir / "projects";
  command.env.insert(command.env.end(), {{"XDG_CONFIG_HOME", config_dir.string()},
                                         {"XDG_DATA_HOME", engine_data_dir.string()},
                                         // Its state would go to HOME/.local/state, which the
                                         // sandbox keeps read-only, and the engine stops on that.
                                         {"XDG_STATE_HOME", (data_dir / "engine-state").string()},
                                         {"OPENCODE_SERVER_USERNAME", ENGINE_USER},
                                         {"OPENCODE_SERVER_PASSWORD", password},
                                         // A pinned engine with our own provider: no catalogue download, no update check.
                                         {"OPENCODE_DISABLE_MODELS_FETCH", "1"}, {"OPENCODE_DISABLE_AUTOUPDATE", "1"}});
  // Pipes the program reads: no stream of the program's own reaches the confined program.
  command.out = platform::Stream::relay;
  command.err = platform::Stream::relay;
  command.own_process_group = true;
  return command;
}

void spawn_engine(const platform::AppHandle& app, const fs::path& config_dir, const fs::path& engine_data_dir,
                  const fs::path& data_dir) {
  auto engine = app.state<Engine>();
  if (!engine) return;  // nowhere to keep it: an engine nobody could stop must not start
  (void)platform::make_folders_below(data_dir, "projects");
  std::string program = find_engine(program_dir());

  std::string password = platform::random_hex(32);  // the engine's server password for this start
  platform::Command command = engine_command(program, config_dir, engine_data_dir, data_dir, password);

  auto failed = [&](const std::string& why) { platform::log_line("failed to start engine (" + program + "): " + why); };
  if (auto why = platform::unstartable(program)) return failed(*why);
  auto child = platform::spawn(command);
  if (!child) {
    std::string why = child.error();
    std::string prefix = "could not start " + command.program + ": ";
    return failed(why.starts_with(prefix) ? why.substr(prefix.size()) : why);
  }

  std::lock_guard lock(engine->lock);
  // Another start stored an engine meanwhile (start-up racing a restart): only one may stay.
  if (engine->child) kill_child_group(*engine->child);
  engine->child = *child;
  engine->password = std::move(password);
  engine->data_dir = data_dir;
  engine_record::write(data_dir, child->pid);
}

void stop_engine(Engine& engine) {
  std::lock_guard lock(engine.lock);
  auto child = std::exchange(engine.child, std::nullopt);
  engine.password.clear();
  if (!child) return;
  kill_child_group(*child);
  engine_record::remove(engine.data_dir);
  if (child->out >= 0) ::close(child->out);
  if (child->err >= 0) ::close(child->err);
}

void kill_process_group(pid_t pid) {
  // A pid of -1, 0 or 1 names no child of ours: signalling it (or its "group") would reach every
  // process, this one's group, or init.
  if (pid <= 1) return;
  // A sandbox launcher's children leave its group for a session of their own, and end with the
  // launcher only once they have asked the kernel for that: a launcher killed just after it
  // started would leave them running. So they are killed by id, found while the launcher is
  // held stopped (it makes no new one then, nor reaps one, so the ids stay theirs).
  hold(pid);
  for (pid_t child : children_of(pid)) ::kill(child, SIGKILL);
  // "--" ends the options: procps-ng 4.0.2 (Debian 12) reads "kill -9 -PID" as kill(-1, 9),
  // a kill of every process the caller may signal.
  platform::Command kill{.program = "kill", .args = {"-9", "--", "-" + std::to_string(pid)}};
  kill.out = platform::Stream::discard;
  kill.err = platform::Stream::discard;
  (void)platform::run(kill);
  ::kill(pid, SIGKILL);
}

void kill_child_group(const platform::Child& child) {
  if (child.pid <= 1) return;
  kill_process_group(child.pid);
  // Reaped in the background; without a thread for that, here (it has just been killed).
  if (!platform::spawn_thread([pid = child.pid] { platform::wait_child(pid); })) platform::wait_child(child.pid);
}

bool wait_for_port(const std::string& host, uint16_t port, uint32_t tries) {
  for (uint32_t i = 0; i < tries; ++i) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
      for (addrinfo* at = found; at; at = at->ai_next) {
        int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) continue;
        bool connected = ::connect(fd, at->ai_addr, at->ai_addrlen) == 0;
        ::close(fd);
        if (connected) {
          freeaddrinfo(found);
          return true;
        }
      }
      freeaddrinfo(found);
    }
    std::this_thread::sleep_for(CONNECT_PAUSE);
  }
  return false;
}

bool engine_port_answers() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(ENGINE_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return taken;
}

namespace {

// A killed engine holds its port until all of its threads have ended, a moment after the
// signal; a new engine started before that could not listen. Waits at most a few seconds.
void wait_until_port_free() {
  for (int i = 0; i < 100 && engine_port_answers(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

bool claim_engine_port(const fs::path& data_dir) {
  if (auto left = engine_record::left_engine(data_dir)) {
    kill_process_group(*left);
    engine_record::remove(data_dir);
    wait_until_port_free();
  }
  if (!engine_port_answers()) return true;
  platform::log_line(ENGINE_PORT_TAKEN_LOG);
  return false;
}

void restart_engine(platform::AppHandle app) {
  if (auto restarting = platform::spawn_thread([app] { restart_engine_thread(app); }); !restarting) {
    platform::log_line("engine restart: " + restarting.error());
  }
}

void restart_engine_thread(platform::AppHandle app) {
  fs::path data_dir = lib::data_directory();
  if (!data_dir.is_absolute()) return;  // no configuration folder could be named
  fs::path config_dir = data_dir / "engine-config";
  fs::path engine_data_dir = data_dir / "engine-data";
  auto engine = app.state<Engine>();
  if (!engine) return;
  std::lock_guard serial(engine->restarts);
  stop_engine(*engine);
  wait_until_port_free();
  (void)start_engine(app, data_dir, config_dir, engine_data_dir);
}

bool start_engine(const platform::AppHandle& app, const fs::path& data_dir, const fs::path& config_dir,
                  const fs::path& engine_data_dir) {
  reseed_engine(data_dir, config_dir, engine_data_dir);
  if (!claim_engine_port(data_dir)) return false;
  spawn_engine(app, config_dir, engine_data_dir, data_dir);
  return true;
}

std::optional<std::string> engine_password(const platform::AppHandle& app) {
  auto engine = app.state<Engine>();
  if (!engine) return std::nullopt;
  std::lock_guard lock(engine->lock);
  if (!engine->child) return std::nullopt;
  return engine->password;
}
