// The real application in a real window: an Xvfb display started by the test, and the built
// executable run beside a fixture shell bundle with a temporary HOME.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

// An X display of its own (Xvfb picks a free number), stopped with the value.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"
  // Runs an X client (xdotool, xclip) on this display and gives its output.
  std::string client(const std::string& program, const std::vector<std::string>& args) const;
  // The main window's text: selects all with Ctrl+A, copies with Ctrl+C, reads the clipboard.
  std::string window_text() const;
  // Waits until the window's text contains `needle`; gives the last text read.
  std::pair<bool, std::string> wait_window_text(const std::string& needle, int seconds) const;

 private:
  int pid_ = -1;
  std::string name_;
};

// Points this test process's own windows at `display`, with `home` as the home folder and the
// XDG folders derived from it (no Wayland, no accessibility bus).
void show_windows_on(const VirtualDisplay& display, const std::filesystem::path& home);

// A fake agent engine: a python program that starts a grandchild in its group, writes both
// pids to a file, and accepts connections on 127.0.0.1:4271 (once the file named by
// FAKE_ENGINE_GO exists, when that is set). What is left of it is killed with the value.
struct FakeEngine {
  FakeEngine();
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;
  TempDir dir;
  ReachableCopy script;  // the stand-in where the program's user, confined or not, can run it
  std::filesystem::path program;
  std::filesystem::path pids_file;
  std::vector<int> pids() const;  // the recorded engine and grandchild that still run
  bool gone(int seconds) const;   // every recorded process has ended
  // Starts the stand-in from the test itself, leading a process group of its own, as an engine
  // that an earlier run of the program left behind; its pid, or -1.
  int start_left_behind() const;
};

// The pid of a process that has ended and been reaped.
int ended_process_id();

// What the fixture shell (tests/fixtures/window) writes to the program's log once it has loaded.
inline constexpr const char* SHELL_LOADED = "client error [fixture-shell]: loaded (http://127.0.0.1:4272/)";

// build/sorvanel with its window module copied into a folder whose resources/ hold the given
// fixture as shell-dist and the notebook kernel, so the executable finds both beside itself; run
// with its standard error captured, as the tests' own user or, with `user` set, as that user
// (with a HOME of its own).
class DesktopApp {
 public:
  DesktopApp(const VirtualDisplay& display, const FakeEngine& engine,
             std::vector<std::pair<std::string, std::string>> extra_env = {}, unsigned user = 0);
  // An installed or unpacked application run as it is, with everything it finds beside itself
  // (its own shell and engine); `user` must be able to reach `program`.
  DesktopApp(const VirtualDisplay& display, const std::filesystem::path& program,
             std::vector<std::pair<std::string, std::string>> extra_env = {}, unsigned user = 0);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;
  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  std::string log() const;
  bool wait_log(const std::string& needle, int seconds) const;
  // How often `needle` occurs in the log.
  int log_count(const std::string& needle) const;
  // Waits for the process to end; its exit code, or -1 on a signal, or -2 on a time-out.
  int wait_exit(int seconds);
  const std::filesystem::path& home() const { return home_; }
  // Waits until no process that the application started (everything that carries this run's
  // mark in its environment) is left; false when some are still there after `seconds`.
  bool everything_it_started_gone(int seconds) const;

 private:
  // Starts `program` with the display, a HOME of its own and `env`, as root or as `user`.
  void launch(const VirtualDisplay& display, const std::filesystem::path& program,
              std::vector<std::pair<std::string, std::string>> env, unsigned user);
  struct Output;
  TempDir dir_;
  std::filesystem::path home_;
  int pid_ = -1;
  bool reaped_ = false;
  std::shared_ptr<Output> output_;
};

// The folder of the fixture shell used by the window tests.
std::filesystem::path window_shell_fixture();

// Whether the process has ended; a zombie has (it only waits for its parent to reap it).
bool process_gone(int pid);

// Waits until `done` holds, trying every 50 ms; false when the time ran out.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace test_support
