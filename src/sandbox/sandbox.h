// Confinement for the programs that act on the user's projects (the agent engine, package
// managers): the user's home folder is out of their reach except the data folder, the
// application and the tool folders that node and package managers need.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"

namespace sandbox {

// The confinement policy as a Seatbelt profile with the parameters HOME, DATA and APP.
const std::string& profile();

// The launcher of this platform: sandbox-exec on macOS, bubblewrap elsewhere.
const char* launcher();

// The three parameters of the policy.
struct Parameters {
  std::filesystem::path home;
  std::filesystem::path data;
  std::filesystem::path app;
};

// The descriptor through which the launcher reads the seccomp filter (bubblewrap's --seccomp);
// a caller that feeds the confined program inputs of its own uses other numbers.
inline constexpr int FILTER_DESCRIPTOR = 9;

// A launcher command with the policy, to which the caller appends the program and its
// arguments; none when the sandbox is off (SORVANEL_NO_SANDBOX=1, no launcher, no HOME). The
// confined program inherits only an allow-list of the program's variables (locale, time zone,
// terminal, user, PATH, HOME, proxies and certificates), so neither the desktop session nor any
// credential in the environment reaches it; the command carries the launcher's seccomp filter
// as an input.
std::optional<platform::Command> seatbelt(const std::filesystem::path& data_dir);
// The same with the launcher named, so that its absence can be tried.
std::optional<platform::Command> seatbelt_with(const std::filesystem::path& launcher,
                                               const std::filesystem::path& data_dir);

// A command, not yet started, that runs the program confined (or plainly when the sandbox is
// off), with DATA_DIR/sandbox prepared and the npm, cache and git variables pointing into it.
platform::Command command(const std::string& program, const std::filesystem::path& data_dir);
// The same for a program that may leave processes running (a server, an install's scripts, the
// engine): with the sandbox off it runs unconfined() instead of plainly.
platform::Command lasting_command(const std::string& program, const std::filesystem::path& data_dir);

// Lets a confined command made by command() reach `path`, a folder that the policy hides (a
// private /tmp covers the system's, DATA shows only the agent's places); a command that runs
// plainly reaches it anyway.
enum class Access { read_only, read_write };
void reveal(platform::Command& confined, const std::filesystem::path& path, Access access);

// The command run by the launcher with process ids of its own and nothing else changed (the
// same files, devices, network and user): when the launcher ends, so does every process the
// program started, even one that left its process group or session. Where the launcher is
// missing or cannot make the namespace, the command itself, and a log line that says so.
platform::Command unconfined(platform::Command command);
// The same with the launcher named, so that its absence or failure can be tried.
platform::Command unconfined_with(const std::filesystem::path& launcher, platform::Command command);

// The canonical form of the path (absolute, links resolved); the path itself when that fails.
std::filesystem::path real(const std::filesystem::path& path);

// APP for an executable: the nearest enclosing folder named "*.app" (the executable itself
// counts), else the executable's folder, else "/var/empty".
std::filesystem::path app_folder(const std::filesystem::path& executable);

// The launcher's arguments that apply the policy for these parameters.
std::vector<std::string> launcher_args(const Parameters& parameters);

}  // namespace sandbox
