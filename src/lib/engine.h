// Supervision of the agent engine: finding it, starting it confined, stopping it with its whole
// process group, restarting it after a sign-in or sign-out; and the port wait of start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/app_handle.h"
#include "platform/process.h"

inline constexpr uint16_t ENGINE_PORT = 4271;
// The engine's server asks every call for HTTP basic authentication with this user name and
// the password of its start (engine_password).
inline constexpr const char* ENGINE_USER = "opencode";

// Managed state: the running engine.
struct Engine {
  std::mutex lock;
  std::optional<platform::Child> child;  // leads its own process group
  std::string password;                  // the stored engine's server password
  std::filesystem::path data_dir;        // where the stored engine's record lies
  // Held by a restart from its stop to its start, so overlapping restarts run one after the
  // other and the last one's engine, with the last one's files, is the one left.
  std::mutex restarts;
  // The start-up launch, begun before the main window so the engine comes up beside it: true
  // when it got the port. Not valid when start-up did not begin one.
  std::shared_future<bool> first_start;
};

// Managed state: the notebook kernel.
struct Kernel {
  std::mutex lock;
  std::optional<platform::Child> child;  // leads its own process group
  std::string token;                     // the stored kernel's token: it runs code only with it
};

// Where the engine executable is looked for after OPENCODE_BIN and beside the program.
inline constexpr const char* ENGINE_SYSTEM_LOCATIONS[] = {"/opt/homebrew/bin/opencode", "/usr/local/bin/opencode",
                                                          "/usr/bin/opencode"};

// The engine to start: OPENCODE_BIN, else the first regular file of the names beside the
// program in `program_dir`, else the first system location that exists, else "opencode".
std::string find_engine(const std::filesystem::path& program_dir,
                        std::span<const char* const> system_locations = ENGINE_SYSTEM_LOCATIONS);

// The command, not yet started, that runs the engine program confined with its arguments,
// working directory and environment.
platform::Command engine_command(const std::string& program, const std::filesystem::path& config_dir,
                                 const std::filesystem::path& engine_data_dir, const std::filesystem::path& data_dir,
                                 const std::string& password);

// Starts the engine confined, serving on 127.0.0.1:4271 with a fresh password, stores it in the
// application's Engine and records it in DATA_DIR. A failure to start is logged.
void spawn_engine(const platform::AppHandle& app, const std::filesystem::path& config_dir,
                  const std::filesystem::path& engine_data_dir, const std::filesystem::path& data_dir);

// The log line when something that is not an engine of this program holds the engine's port.
inline constexpr const char* ENGINE_PORT_TAKEN_LOG =
    "port 4271 is taken by another program, so the agent engine cannot start";

// True when something accepts connections on 127.0.0.1 at the engine's port.
bool engine_port_answers();

// Frees the engine's port before an engine starts: an engine that an earlier run of this
// program left there (its record in DATA_DIR says so) is stopped with its process group.
// Anything else on the port is left alone and logged; false then, and no engine may start.
bool claim_engine_port(const std::filesystem::path& data_dir);

// Stops the stored engine, if any, with its process group, and removes its record; leaves
// Engine empty.
void stop_engine(Engine& engine);

// Signal 9 to the process's children (held stopped meanwhile, so that it makes no other), to its
// process group (through the system's kill), then to the process itself.
void kill_process_group(pid_t pid);

// kill_process_group for a child of this program; the child is reaped in the background.
void kill_child_group(const platform::Child& child);

// True as soon as a TCP connection to host:port succeeds; tries 300 ms apart.
bool wait_for_port(const std::string& host, uint16_t port, uint32_t tries);

// Writes the engine's files, frees its port and starts it (reseed_engine, claim_engine_port,
// spawn_engine); false when another program holds the port and no engine was started.
bool start_engine(const platform::AppHandle& app, const std::filesystem::path& data_dir,
                  const std::filesystem::path& config_dir, const std::filesystem::path& engine_data_dir);

// Stops, reconfigures and starts the engine on a thread of its own; returns at once.
void restart_engine(platform::AppHandle app);
void restart_engine_thread(platform::AppHandle app);

// The password of the stored engine, for the calls made to it; none while no engine is stored.
std::optional<std::string> engine_password(const platform::AppHandle& app);
