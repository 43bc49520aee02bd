/*
 * Starts the application on a private Xvfb display and observes it from outside, through its
 * window text, its standard error, /proc and its exit status. The display has to exist before an
 * application is launched on it, and a FakeEngine before the DesktopApp that is given its program
 * and pids file. A launch puts a mark taken from its temporary folder into the environment, which
 * child processes inherit and the later search through /proc relies on. Waits with a time limit
 * poll against the steady clock, so changes to the wall clock do not stretch or shorten them.
 */
#include "support/desktop.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "platform/process.h"
#include "platform/files.h"
#include "publish/control_secret.h"
#include "support/processes.h"
#include "support/test_user.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace test_support {

bool process_gone(int pid) {
  if (kill(pid, 0) != 0) return true;
  // A zombie has ended; it only waits for a parent to reap it.
  std::string text = platform::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The program name in parentheses may itself contain spaces or ')', so the last ')' is the one
  // that counts. In "7 (sh) Z 1" it is at index 5 and the state letter at 7. An empty text means
  // the process vanished after the check above, and counts as ended.
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock is looked at, so even a limit of zero gives it one
  // chance.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

fs::path window_shell_fixture() { return fs::path(SORVANEL_TEST_DIR) / "fixtures" / "window"; }

VirtualDisplay::VirtualDisplay() {
  // With -displayfd 1 Xvfb picks the display and writes its number and a line feed to standard
  // output once it is ready, so the blocking read below is also the wait for start-up: "7\n"
  // becomes ":7". If Xvfb ends first, the read meets end of file, name_ stays empty and ok() is
  // false. -noreset keeps the server from resetting when its last client leaves.
  platform::Command command{.program = "Xvfb",
                            .args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                     "-noreset"}};
  command.err = platform::Stream::discard;
  auto child = platform::spawn(command);
  if (!child) return;
  pid_ = child->pid;
  std::string number;
  char c;
  while (read(child->out, &c, 1) == 1 && c != '\n') number += c;
  close(child->out);
  if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  platform::wait_child(pid_);
}

void show_windows_on(const VirtualDisplay& display, const std::filesystem::path& home) {
  // These changes hold for the whole test process; nothing here puts the old values back.
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("HOME", home.c_str(), 1);
  for (const char* name : {"WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) unsetenv(name);
}

std::string VirtualDisplay::client(const std::string& program, const std::vector<std::string>& args) const {
  platform::Command command{.program = program, .args = args, .env = {{"DISPLAY", name_}}};
  // The limit keeps a client that gets no answer from holding up the test. A failed run gives the
  // same empty string as a client that printed nothing.
  command.timeout = std::chrono::milliseconds(5000);
  auto done = platform::run(command);
  return done ? done->out : "";
}

std::string VirtualDisplay::window_text() const {
  // This is the middle of the 1280x1024 screen. No window manager is started here, so the keys go
  // to the window under the pointer.
  client("xdotool", {"mousemove", "640", "512"});
  client("xdotool", {"key", "ctrl+a"});
  client("xdotool", {"key", "ctrl+c"});
  // The application takes over the clipboard in its own time after the key press; without the
  // pause xclip could read the previous content.
  std::this_thread::sleep_for(100ms);
  return client("xclip", {"-o", "-selection", "clipboard"});
}

std::pair<bool, std::string> VirtualDisplay::wait_window_text(const std::string& needle, int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string text;
  // The text is read at least once, even with zero seconds, and the last reading is returned on a
  // time-out so that a failing test can show it.
  do {
    text = window_text();
    if (text.find(needle) != std::string::npos) return {true, text};
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return {false, text};
}

FakeEngine::FakeEngine()
    : script(window_shell_fixture() / "fake_engine.py"), program(script.path()), pids_file(dir / "engine.pids") {}

FakeEngine::~FakeEngine() {
  for (int pid : pids()) {
    // The guard matters because kill() with 0 signals the test's own process group and with -1
    // every process it may signal.
    if (pid > 0) kill(pid, SIGKILL);
  }
}

std::vector<int> FakeEngine::pids() const {
  // The stand-in records the ids it knows itself by, which differ from this process's view when
  // it runs with process ids of its own.
  std::ifstream in(pids_file);
  // An id that matches no running process is left out, which is how an ended process drops off the
  // list. A pids file that does not exist yet gives an empty list.
  std::vector<int> found;
  for (int own_id; in >> own_id;) {
    if (auto pid = process_known_as(own_id, "FAKE_ENGINE_PIDS=" + pids_file.string())) found.push_back(*pid);
  }
  return found;
}

bool FakeEngine::gone(int seconds) const {
  // This also holds at once when nothing has been recorded yet, so a test should first see the
  // engine running.
  return wait_until([&] { return pids().empty(); }, std::chrono::seconds(seconds));
}

namespace {

// The variable that marks every process a run of the application started.
constexpr const char* RUN_MARK = "SORVANEL_TEST_RUN";

// Processes (zombies aside) whose environment holds the variable with exactly this value.
std::vector<int> marked_processes(const std::string& entry) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    std::string name = process.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string environment = platform::read_file(process.path() / "environ").value_or("");
    // The entries are separated by NUL bytes and compared whole, so "A=1" does not match "A=12".
    // In "A=1\0B=2\0" the first entry ends at 3 and the next starts at 4. An environment that
    // cannot be read is empty and matches nothing.
    for (std::size_t at = 0; at < environment.size();) {
      std::size_t end = environment.find('\0', at);
      if (end == std::string::npos) end = environment.size();
      if (environment.compare(at, end - at, entry) == 0 && !process_gone(std::stoi(name))) {
        found.push_back(std::stoi(name));
        break;
      }
      at = end + 1;
    }
  }
  return found;
}

}  // namespace

bool DesktopApp::everything_it_started_gone(int seconds) const {
  // This has to be spelt exactly as launch() sets it. The temporary folder's path differs between
  // runs, so another application's processes are not counted.
  std::string entry = std::string(RUN_MARK) + "=" + dir_.path().string();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!marked_processes(entry).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

int FakeEngine::start_left_behind() const {
  platform::Command left{.program = program.string(), .env = {{"FAKE_ENGINE_PIDS", pids_file.string()}}};
  // A group of its own keeps signals sent to the test's group away from it. Nothing here reaps the
  // process, so once ended it stays a zombie until the test waits for it.
  left.own_process_group = true;
  left.out = platform::Stream::discard;
  left.err = platform::Stream::discard;
  auto child = platform::spawn(left);
  return child ? child->pid : -1;
}

int ended_process_id() {
  auto child = platform::spawn(platform::Command{.program = "true"});
  if (!child) return -1;
  // Only after reaping is the id really free; the system may later give it to a new process.
  platform::wait_child(child->pid);
  return child->pid;
}

// Shared with the detached reader thread, which can outlive the DesktopApp when a child process
// still holds the error pipe open.
struct DesktopApp::Output {
  std::mutex mutex;
  std::string text;
};

DesktopApp::DesktopApp(const VirtualDisplay& display, const FakeEngine& engine,
                       std::vector<std::pair<std::string, std::string>> extra_env, unsigned user)
    : home_(dir_ / "home"), output_(std::make_shared<Output>()) {
  fs::path app = dir_ / "app";
  fs::create_directories(app / "resources");
  for (const char* file : {"sorvanel", "libsorvanel-window.so"}) {
    fs::copy_file(fs::path(SORVANEL_BUILD_DIR) / file, app / file);
  }
  fs::copy(window_shell_fixture(), app / "resources" / "shell-dist", fs::copy_options::recursive);
  // The shell's own guard against leaving while work runs, which the fixture page loads.
  fs::create_directories(app / "resources/shell-dist/js");
  fs::copy_file(fs::path(SORVANEL_SOURCE_DIR) / "resources/shell-dist/js/leave-guard.js",
                app / "resources/shell-dist/js/leave-guard.js");
  // The notebook kernel beside it too, where the program's user reaches it wherever the
  // checkout lies.
  fs::copy(fs::path(SORVANEL_SOURCE_DIR) / "resources" / "notebook-kernel", app / "resources" / "notebook-kernel",
           fs::copy_options::recursive);
  std::vector<std::pair<std::string, std::string>> env = {{"OPENCODE_BIN", engine.program.string()},
                                                          {"FAKE_ENGINE_PIDS", engine.pids_file.string()},
                                                          {"SORVANEL_NO_SANDBOX", "1"}};
  for (auto& entry : extra_env) env.push_back(std::move(entry));
  launch(display, app / "sorvanel", std::move(env), user);
}

DesktopApp::DesktopApp(const VirtualDisplay& display, const fs::path& program,
                       std::vector<std::pair<std::string, std::string>> extra_env, unsigned user)
    : home_(dir_ / "home"), output_(std::make_shared<Output>()) {
  launch(display, program, std::move(extra_env), user);
}

void DesktopApp::launch(const VirtualDisplay& display, const fs::path& program,
                        std::vector<std::pair<std::string, std::string>> env, unsigned user) {
  fs::create_directories(home_);
  platform::Command command{.program = program.string()};
  // GTK sets a window's legacy name, which xdotool searches, only in a locale that can spell
  // the title; the machine running the tests may have none set.
  command.env = {{"HOME", home_.string()}, {"DISPLAY", display.name()}, {"NO_AT_BRIDGE", "1"}, {"LC_ALL", "C.UTF-8"}};
  command.env.emplace_back(RUN_MARK, dir_.path().string());
  // The program's secret is this test process's, which the test's HTTP calls show.
  command.env.emplace_back(publish::TOKEN_VARIABLE, publish::api_token());
  for (auto& entry : env) command.env.push_back(std::move(entry));
  if (user != 0 && user != geteuid()) {
    // The user reaches its HOME and the program, and owns HOME.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The iterator does not yield home_ itself, hence the separate chown after the loop. lchown
    // changes a symbolic link and not the file it points to.
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      std::ignore = lchown(entry.path().c_str(), user, user);
    }
    std::ignore = chown(home_.c_str(), user, user);
    command = switched_to(user, std::move(command));
  }
  // The engine is the one beside the program unless the caller names one.
  command.env_unset = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "WAYLAND_DISPLAY", "OPENCODE_BIN"};
  command.out = platform::Stream::discard;
  command.err = platform::Stream::pipe;
  auto child = platform::spawn(command);
  // After a failed start pid_ stays -1, so started() is false and the destructor has nothing to
  // stop.
  if (!child) return;
  pid_ = child->pid;
  // The pipe has to be drained all the time, or the application would block once it is full. The
  // loop ends when the last writer has closed its end.
  std::thread([fd = child->err, output = output_] {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      std::lock_guard lock(output->mutex);
      output->text.append(buffer, size_t(n));
    }
    close(fd);
  }).detach();
}

DesktopApp::~DesktopApp() {
  // A reaped pid may already belong to another process, so it must not be signalled again.
  if (pid_ <= 0 || reaped_) return;
  // Asked to stop, the application stops its engine; one that does not answer is killed.
  kill(pid_, SIGTERM);
  // -2 means the five seconds ran out. Either way the application has ended before the members,
  // and with them its temporary folder, are destroyed.
  if (wait_exit(5) == -2) {
    kill(pid_, SIGKILL);
    platform::wait_child(pid_);
  }
}

std::string DesktopApp::log() const {
  std::lock_guard lock(output_->mutex);
  return output_->text;
}

int DesktopApp::log_count(const std::string& needle) const {
  std::string text = log();
  int count = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

bool DesktopApp::wait_log(const std::string& needle, int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The whole log is searched, so a line written before the call counts at once; log_count() tells
  // whether a message came again.
  while (log().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

int DesktopApp::wait_exit(int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG keeps this a poll. A successful wait reaps the process, so a second call finds no
    // child and returns -2 after its full time.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(50ms);
  }
  return -2;
}

}  // namespace test_support
