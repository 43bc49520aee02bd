#include "sandbox/sandbox.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/held_folder.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "sandbox/socket_filter.h"

namespace fs = std::filesystem;

namespace sandbox {
namespace {

constexpr const char* OFF_MESSAGE = "running the agent WITHOUT the OS sandbox";

// The agent's own places in DATA; the rest of it (the account session, the GitLab link, the
// published sites, the documents settings) holds secrets or steers the program, and stays hidden.
constexpr const char* AGENT_DATA[] = {"engine-config", "engine-data", "engine-state", "projects", "sandbox"};

// Tool folders below HOME that stay readable, and those that stay writable too.
constexpr const char* READABLE_TOOLS[] = {".nvm", ".volta", ".fnm", ".local/share/fnm", ".asdf"};
constexpr const char* WRITABLE_TOOLS[] = {".bun", "Library/pnpm"};

// The kernel's settings in /proc, which root could otherwise write even without capabilities
// (a "|program" in kernel/core_pattern is run by the kernel as root).
[[maybe_unused]] constexpr const char* KERNEL_SETTINGS[] = {"/proc/sys", "/proc/sysrq-trigger"};

// The variables a confined program inherits from the program's environment: locale, time zone,
// terminal, user and shell names, PATH, HOME, the temporary folder, and where the network and
// its certificates are (proxies, trusted certificates, the npm registry). Everything else stays
// out: other programs' credentials (GITHUB_TOKEN, AWS_SECRET_ACCESS_KEY, NPM_TOKEN...) and the
// desktop session (display, buses, agents, keyring). The variables a caller sets are added.
constexpr std::string_view INHERITED_VARIABLES[] = {
    "PATH",          "HOME",          "USER",          "LOGNAME",       "SHELL",
    "TERM",          "TZ",            "LANG",          "LANGUAGE",      "TMPDIR",
    "http_proxy",    "https_proxy",   "no_proxy",      "all_proxy",     "HTTP_PROXY",
    "HTTPS_PROXY",   "NO_PROXY",      "ALL_PROXY",     "SSL_CERT_FILE", "SSL_CERT_DIR",
    "CURL_CA_BUNDLE", "GIT_SSL_CAINFO", "NODE_EXTRA_CA_CERTS", "npm_config_registry",
};

bool inherited_variable(std::string_view name) {
  return name.starts_with("LC_") || std::ranges::find(INHERITED_VARIABLES, name) != std::end(INHERITED_VARIABLES);
}

// The path as text, invalid UTF-8 replaced (the launcher's parameters).
[[maybe_unused]] std::string text_of(const fs::path& path) { return platform::utf8_lossy(path.string()); }
// The path's own bytes (mount points must name the real folder).
[[maybe_unused]] std::string raw(const fs::path& path) { return path.string(); }

fs::path running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : real(exe);
}

#ifndef __APPLE__
// Hands the launcher the seccomp filter through a descriptor of its own, ahead of the policy's
// arguments. A filter that cannot be made is logged and left empty: the launcher then refuses
// to start, rather than start the program with its sockets open.
void add_socket_filter(platform::Command& command) {
  auto filter = unix_socket_filter();
  if (!filter) platform::log_line("sandbox: " + filter.error());
  command.inputs.emplace_back(FILTER_DESCRIPTOR, filter.value_or(""));
  command.args.insert(command.args.begin(), {"--seccomp", std::to_string(FILTER_DESCRIPTOR)});
}
#endif

Parameters parameters_for(const fs::path& data_dir, const char* home) {
  return {real(home), real(data_dir), app_folder(running_executable())};
}

}  // namespace

const std::string& profile() {
  static const std::string text =
      "(version 1)\n"
      "(allow default)\n"
      "(deny file-read-data file-write* (subpath (param \"HOME\")))\n"
      "(allow file-read-data file-write* (subpath (param \"DATA\")))\n"
      "(allow file-read-data (subpath (param \"APP\")))\n"
      "(allow file-read-data\n"
      "  (subpath (string-append (param \"HOME\") \"/.nvm\"))\n"
      "  (subpath (string-append (param \"HOME\") \"/.volta\"))\n"
      "  (subpath (string-append (param \"HOME\") \"/.fnm\"))\n"
      "  (subpath (string-append (param \"HOME\") \"/.local/share/fnm\"))\n"
      "  (subpath (string-append (param \"HOME\") \"/.asdf\")))\n"
      "(allow file-read-data file-write*\n"
      "  (subpath (string-append (param \"HOME\") \"/.bun\"))\n"
      "  (subpath (string-append (param \"HOME\") \"/Library/pnpm\")))\n";
  return text;
}

const char* launcher() {
#ifdef __APPLE__
  return "/usr/bin/sandbox-exec";
#else
  return "/usr/bin/bwrap";
#endif
}

#ifdef __APPLE__
std::vector<std::string> launcher_args(const Parameters& p) {
  return {"-p", profile(), "-D", "HOME=" + text_of(p.home), "-D", "DATA=" + text_of(p.data),
          "-D", "APP=" + text_of(p.app)};
}
#else
namespace {

// DATA as the confined program sees it: a folder of the sandbox's own (what is written there
// stays there) with the agent's own places mounted back.
void show_data(const Parameters& p, std::vector<std::string>& args) {
  args.insert(args.end(), {"--tmpfs", raw(p.data)});
  for (const char* folder : AGENT_DATA) args.insert(args.end(), {"--bind-try", raw(p.data / folder), raw(p.data / folder)});
}

// A temporary folder of the user's own in /tmp (pam_tmpdir's /tmp/user/<uid>, named by TMPDIR)
// is made again, empty and private, in the sandbox's /tmp: the tools the engine runs write there.
void remake_own_tmpdir(const Parameters& p, std::vector<std::string>& args) {
  const char* value = std::getenv("TMPDIR");
  fs::path tmpdir = value ? fs::path(value).lexically_normal() : fs::path();
  if (!tmpdir.has_filename()) tmpdir = tmpdir.parent_path();  // "/tmp/user/1000/"
  if (tmpdir.is_absolute() && tmpdir != "/tmp" && platform::is_inside("/tmp", tmpdir) &&
      !platform::is_inside(p.app, tmpdir) && !platform::is_inside(p.data, tmpdir)) {
    args.insert(args.end(), {"--perms", "0700", "--dir", raw(tmpdir)});
  }
}

// The session's sockets in the file system: the display's and the agents' in /tmp, the buses'
// and the keyring's in /run/user. Both are covered by empty folders of the sandbox's own, and
// the places the policy allows that lie in /tmp (a data folder or an application there) are
// mounted back, read-only ones first as below HOME; those below HOME are left to the HOME step,
// which comes after this one.
void hide_session_sockets(const Parameters& p, bool hides_home, std::vector<std::string>& args) {
  args.insert(args.end(), {"--perms", "1777", "--tmpfs", "/tmp"});
  auto expose = [&](const char* how, const fs::path& path) {
    if (platform::is_inside("/tmp", path) && !(hides_home && platform::is_inside(p.home, path))) {
      args.insert(args.end(), {how, raw(path), raw(path)});
    }
  };
  expose("--ro-bind-try", p.app);
  if (platform::is_inside("/tmp", p.data) && !(hides_home && platform::is_inside(p.home, p.data))) show_data(p, args);
  remake_own_tmpdir(p, args);
  std::error_code ec;
  if (!fs::is_directory("/run/user", ec)) return;
  args.insert(args.end(), {"--tmpfs", "/run/user"});
  std::string own = "/run/user/" + std::to_string(::getuid());
  if (fs::is_directory(own, ec)) args.insert(args.end(), {"--perms", "0700", "--dir", own});
}

// HOME is covered by an empty read-only folder and the allowed places below it are mounted
// back, read-only ones first so that a writable place inside a read-only one stays writable
// (allow rules add up, as in the profile); writes elsewhere below HOME fail.
void hide_home(const Parameters& p, std::vector<std::string>& args) {
  auto expose = [&](const char* how, const fs::path& path) {
    if (platform::is_inside(p.home, path)) args.insert(args.end(), {how, raw(path), raw(path)});
  };
  args.insert(args.end(), {"--tmpfs", raw(p.home)});
  expose("--ro-bind-try", p.app);
  for (const char* tool : READABLE_TOOLS) expose("--ro-bind-try", p.home / tool);
  if (platform::is_inside(p.home, p.data)) show_data(p, args);
  for (const char* tool : WRITABLE_TOOLS) expose("--bind-try", p.home / tool);
  args.insert(args.end(), {"--remount-ro", raw(p.home)});
}

// APP is read-only wherever it lies: on the read-only root, or mounted back read-only where HOME
// or /tmp is covered, and also inside a place the policy makes writable (an agent's place in
// DATA, a writable tool folder), where it is mounted again read-only last. By then its mount
// point exists.
void protect_app(const Parameters& p, bool hides_home, std::vector<std::string>& args) {
  std::vector<fs::path> writable;
  for (const char* folder : AGENT_DATA) writable.push_back(p.data / folder);
  if (hides_home) {
    for (const char* tool : WRITABLE_TOOLS) writable.push_back(p.home / tool);
  }
  bool inside_writable = std::ranges::any_of(writable, [&](const fs::path& place) { return platform::is_inside(place, p.app); });
  if (inside_writable) args.insert(args.end(), {"--ro-bind-try", raw(p.app), raw(p.app)});
}

}  // namespace

// The same policy with bubblewrap, for root and for a normal user alike. The whole file system
// is read-only, without device nodes (a block device could otherwise be read as its owner), with
// a /dev and a /proc of its own whose kernel settings (/proc/sys, /proc/sysrq-trigger) are
// read-only too, and every capability dropped, so that nothing can unmount what hides HOME or
// reach the host's files through another process's root. Writable are only the agent's places
// in DATA, the writable tool folders, and a /tmp of its own; the application stays read-only
// wherever it lies, since the program runs its files unconfined. The desktop session's sockets
// are hidden and HOME is hidden but for the allowed places. The network is shared, so the engine
// can listen on and reach loopback. The confined program gets process ids of its own and a
// session of its own (no typing into the user's terminal); when the launcher ends, everything
// inside ends.
std::vector<std::string> launcher_args(const Parameters& p) {
  std::vector<std::string> args{"--ro-bind", "/", "/", "--dev", "/dev", "--unshare-pid", "--proc", "/proc"};
  for (const char* setting : KERNEL_SETTINGS) args.insert(args.end(), {"--ro-bind-try", setting, setting});
  args.insert(args.end(), {"--die-with-parent", "--new-session", "--cap-drop", "ALL"});
  std::error_code ec;
  bool hides_home = p.home != "/" && fs::is_directory(p.home, ec);
  hide_session_sockets(p, hides_home, args);
  if (hides_home) hide_home(p, args);
  bool data_shown = platform::is_inside("/tmp", p.data) || (hides_home && platform::is_inside(p.home, p.data));
  if (!data_shown && fs::is_directory(p.data, ec)) show_data(p, args);
  protect_app(p, hides_home, args);
  args.push_back("--");
  return args;
}
#endif

std::optional<platform::Command> seatbelt_with(const fs::path& launcher_path, const fs::path& data_dir) {
  const char* off = std::getenv("SORVANEL_NO_SANDBOX");
  std::error_code ec;
  if ((off && std::string_view(off) == "1") || !fs::exists(fs::symlink_status(launcher_path, ec))) {
    platform::log_line(OFF_MESSAGE);
    return std::nullopt;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  platform::Command command{.program = launcher_path.string(), .args = launcher_args(parameters_for(data_dir, home))};
  command.inherits = inherited_variable;
#ifndef __APPLE__
  add_socket_filter(command);
#endif
  return command;
}

std::optional<platform::Command> seatbelt(const fs::path& data_dir) { return seatbelt_with(launcher(), data_dir); }

#ifdef __APPLE__
// Seatbelt has no process-id namespaces: the program runs as it is.
platform::Command unconfined_with(const fs::path&, platform::Command command) { return command; }
#else
namespace {

// Process ids of its own and nothing else: the whole file system with its devices, a /proc that
// shows the new namespace, and the launcher's processes killed when its parent (the program's
// spawner) ends. The program becomes the namespace's second process; when the first (the
// launcher) ends, the kernel kills everything left inside.
constexpr const char* OWN_PROCESS_IDS[] = {"--dev-bind", "/", "/", "--unshare-pid", "--proc", "/proc",
                                           "--die-with-parent", "--"};
constexpr auto TRIAL_TIME = std::chrono::seconds(30);

std::vector<std::string> with_own_process_ids(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all(std::begin(OWN_PROCESS_IDS), std::end(OWN_PROCESS_IDS));
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Why the launcher cannot start a program with process ids of its own here, or none when it
// can. It is tried on a program that does nothing: a launcher that may not make the namespace
// (a normal user without user namespaces, for one) refuses before it starts anything.
std::optional<std::string> cannot_give_own_ids(const fs::path& launcher_path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(launcher_path, ec))) return "no " + launcher_path.string();
  platform::Command trial{.program = launcher_path.string(), .args = with_own_process_ids("true", {})};
  trial.out = platform::Stream::discard;
  trial.timeout = TRIAL_TIME;
  auto finished = platform::run(trial);
  if (!finished) return finished.error();
  if (finished->ok()) return std::nullopt;
  std::string_view err = finished->err;
  std::string said(platform::trim_white(err.substr(0, err.find('\n'))));
  if (!said.empty()) return said;
  return finished->timed_out ? std::string("no answer") : "exit status " + std::to_string(finished->exit_code);
}

}  // namespace

platform::Command unconfined_with(const fs::path& launcher_path, platform::Command command) {
  if (auto why = cannot_give_own_ids(launcher_path)) {
    platform::log_line("starting " + platform::escape_controls(command.program) + " without process ids of its own (" +
                       platform::escape_controls(*why) + "): what it starts may outlive the program");
    return command;
  }
  command.args = with_own_process_ids(command.program, command.args);
  command.program = launcher_path.string();
  return command;
}
#endif

platform::Command unconfined(platform::Command command) { return unconfined_with(launcher(), std::move(command)); }

namespace {

// command() and lasting_command(): `lasting` runs the program unconfined() when the sandbox is off.
platform::Command prepared(const std::string& program, const fs::path& data_dir, bool lasting) {
  // The agent writes in these folders: a link it left where the program makes a folder or a
  // file is replaced by a real one, never followed.
  for (const char* place : AGENT_DATA) (void)platform::make_folders_below(data_dir, place);
  fs::path folder = data_dir / "sandbox";
  if (auto held = platform::make_folders_below(data_dir, "sandbox")) {
    (void)platform::make_folders(*held, "cache");
    // Created empty once; a file that exists (with whatever it holds) is left alone.
    for (const char* name : {"npmrc", "gitconfig"}) (void)platform::keep_or_create_file_in(*held, name, 0666);
  }
  platform::Command wrapped;
  if (auto confined = seatbelt(data_dir)) {
    wrapped = std::move(*confined);
    wrapped.args.push_back(program);
  } else {
    wrapped.program = program;
    if (lasting) wrapped = unconfined(std::move(wrapped));
  }
  wrapped.env = {
      {"npm_config_userconfig", (folder / "npmrc").string()},
      {"npm_config_cache", (folder / "cache" / "npm").string()},
      {"XDG_CACHE_HOME", (folder / "cache").string()},
      {"GIT_CONFIG_GLOBAL", (folder / "gitconfig").string()},
  };
  return wrapped;
}

}  // namespace

platform::Command command(const std::string& program, const fs::path& data_dir) {
  return prepared(program, data_dir, false);
}

platform::Command lasting_command(const std::string& program, const fs::path& data_dir) {
  return prepared(program, data_dir, true);
}

void reveal(platform::Command& confined, const fs::path& path, Access access) {
  if (confined.program != launcher()) return;
  // The first "--" ends the launcher's own arguments; a mount placed last wins over the others.
  auto end = std::ranges::find(confined.args, "--");
  if (end == confined.args.end()) return;
  confined.args.insert(end, {access == Access::read_only ? "--ro-bind" : "--bind", raw(path), raw(path)});
}

fs::path real(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

fs::path app_folder(const fs::path& executable) {
  for (fs::path at = executable; !at.empty(); at = at.parent_path()) {
    std::string name = at.filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "app") return at;
    if (at == at.parent_path()) break;
  }
  fs::path folder = executable.parent_path();
  return folder.empty() ? fs::path("/var/empty") : folder;
}

}  // namespace sandbox
