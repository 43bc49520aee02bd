// The notebook's supervision: which interpreter runs the kernel, the kernel's start and stop,
// and what "Open Notebook" asks of the window shell (a recording stand-in for the shell).
#include "lib/notebook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/files.h"
#include "support/desktop.h"
#include "support/loopback_ports.h"
#include "support/processes.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::write_text;

namespace {

// Remembers every request the program makes of the window shell, in order.
class RecordingShell : public platform::ShellHost {
 public:
  explicit RecordingShell(std::set<std::string> open = {}) : windows_(std::move(open)) {}

  void navigate(const std::string& label, const std::string& url) override { record("navigate " + label + " " + url); }
  void evaluate_script(const std::string& label, const std::string&) override { record("script " + label); }
  void run_on_main_thread(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("main-thread task");
    tasks_.push_back(std::move(task));
  }
  void message_dialog(const std::string& title, const std::string& text) override {
    record("dialog " + title + " | " + text);
  }
  std::expected<void, std::string> create_window(const platform::WindowConfig& config) override {
    std::lock_guard lock(mutex_);
    if (!windows_.insert(config.label).second) return std::unexpected("label taken");
    calls_.push_back("create " + config.label);
    made_.push_back(config);
    return {};
  }
  bool has_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
  }
  void show_window(const std::string& label) override { record("show " + label); }
  void focus_window(const std::string& label) override { record("focus " + label); }
  bool page_loaded(const std::string&) override { return true; }
  std::expected<void, std::string> set_menu(const platform::Menu&, platform::MenuEventHandler) override { return {}; }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until at least `count` requests were made.
  std::vector<std::string> wait_calls(size_t count, std::chrono::seconds limit = 10s) {
    test_support::wait_until([&] { return calls().size() >= count; }, limit);
    return calls();
  }
  // Runs the queued main-thread work, as the main loop would.
  void run_tasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }
  std::vector<platform::WindowConfig> made() {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<std::string> windows_;
  std::vector<std::function<void()>> tasks_;
  std::vector<platform::WindowConfig> made_;
};

platform::AppHandle app_with(const std::shared_ptr<RecordingShell>& shell) {
  platform::AppHandle app;
  app.manage(std::make_shared<Kernel>());
  app.attach_shell(shell);
  return app;
}

bool ends(pid_t pid) {
  return test_support::wait_until([pid] { return test_support::process_gone(pid); }, 5s);
}

}  // namespace

TEST(ResolvePython, ChoosesTheInterpreter) {
  TempDir dir;
  fs::create_directories(dir / "a directory");
  write_text(dir / "a file", "");
  std::string missing = (dir / "missing").string();
  std::string directory = (dir / "a directory").string();
  std::string file = (dir / "a file").string();
  struct Case {
    const char* name;
    std::optional<std::string> sv_python;
    std::vector<std::string> candidates;
    std::string expected;
  };
  const Case cases[] = {
      {"unset: the first candidate that exists, of any kind", std::nullopt, {missing, directory, file}, directory},
      {"empty: ignored, the candidates are tried", "", {missing, file}, file},
      {"set: used unchanged and unchecked", "/nowhere/python3", {file}, "/nowhere/python3"},
      {"set to a bare name: used unchanged", "python3.11", {file}, "python3.11"},
      {"no candidate exists: the bare python3", std::nullopt, {missing}, "python3"},
  };
  for (const Case& c : cases) {
    if (c.sv_python) setenv("SV_PYTHON", c.sv_python->c_str(), 1);
    else unsetenv("SV_PYTHON");
    std::vector<const char*> candidates;
    for (const auto& candidate : c.candidates) candidates.push_back(candidate.c_str());
    EXPECT_EQ(resolve_python(candidates), c.expected) << c.name;
  }
  unsetenv("SV_PYTHON");
}

TEST(KernelThread, MissingInterpreterDisablesTheNotebookWithoutTryingOthers) {
  // /usr/bin/python3 exists on this machine; had it been tried, a kernel would be stored.
  setenv("SV_PYTHON", "/nowhere/python3", 1);
  TempDir dir;
  write_text(dir / "kernel.py", "");
  platform::AppHandle app;
  auto kernel = std::make_shared<Kernel>();
  app.manage(kernel);
  std::string log = test_support::captured_stderr([&] { run_::kernel_thread(app, dir / "kernel.py", dir.path()); });
  EXPECT_EQ(log, "[sorvanel] python3 not found — notebook disabled\n");
  EXPECT_FALSE(kernel->child.has_value());
}

TEST(KernelThread, StartsTheScriptInAGroupOfItsOwnAndStopKernelEndsTheGroup) {
  // An interpreter whose --version fails still counts; the "kernel" records what it was given
  // and starts a grandchild in its group.
  TempDir dir;
  fs::path record = dir / "record.txt";
  write_text(dir / "python",
             "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'no version' >&2; exit 3; }\n"
             "echo \"$# $1 $SV_NB_PORT $(pwd) $$ $SV_NB_TOKEN\" > " + record.string() + ".tmp\n"
             "sleep 300 & echo $! >> " + record.string() + ".tmp\n"
             "mv " + record.string() + ".tmp " + record.string() + "\nwait\n");
  fs::permissions(dir / "python", fs::perms::owner_all);
  fs::create_directories(dir / "work");
  setenv("SV_PYTHON", (dir / "python").c_str(), 1);
  platform::AppHandle app;
  auto kernel = std::make_shared<Kernel>();
  app.manage(kernel);

  std::string log = test_support::captured_stderr([&] { run_::kernel_thread(app, dir / "kernel.py", dir / "work"); });
  EXPECT_EQ(log, "");
  ASSERT_TRUE(kernel->child.has_value());
  pid_t pid = kernel->child->pid;
  EXPECT_EQ(getpgid(pid), pid) << "the kernel leads a process group of its own";

  // The record appears whole, by a rename, once the grandchild has been started.
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(record); }, 60s)) << "the kernel wrote no record";
  std::istringstream recorded(platform::read_file(record).value_or(""));
  std::string count, script, port, cwd, token;
  pid_t shell_pid = 0, grandchild = 0;
  recorded >> count >> script >> port >> cwd >> shell_pid >> token >> grandchild;
  EXPECT_EQ(count, "1");
  EXPECT_EQ(script, (dir / "kernel.py").string());
  EXPECT_EQ(port, "8799");
  EXPECT_EQ(cwd, fs::canonical(dir / "work").string());
  // The script runs below the stored child, with process ids of its own: the ids it recorded
  // are its own namespace's.
  // The grandchild may still be on its way into sleep: in the middle of its exec its
  // environment reads empty, for a moment that a busy machine makes longer.
  std::optional<pid_t> shell, sleeper;
  auto found = [&] {
    shell = test_support::process_known_as(shell_pid, std::string("SV_NB_TOKEN=") + kernel->token);
    sleeper = test_support::process_known_as(grandchild, std::string("SV_NB_TOKEN=") + kernel->token);
    return shell && sleeper;
  };
  ASSERT_TRUE(test_support::wait_until(found, 30s)) << "shell " << shell.has_value() << ", sleeper " << sleeper.has_value();
  auto below = test_support::descendants_of(pid);
  EXPECT_NE(std::ranges::find(below, *shell), below.end());
  EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(*shell) + "/ns/pid"), fs::read_symlink("/proc/self/ns/pid"));
  // A random token of this start, for the kernel alone: the program's own environment (which
  // every other child inherits) does not hold it.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(token, kernel->token);
  EXPECT_EQ(std::getenv("SV_NB_TOKEN"), nullptr);

  stop_kernel(*kernel);
  EXPECT_FALSE(kernel->child.has_value());
  EXPECT_EQ(kernel->token, "");
  EXPECT_TRUE(ends(pid));
  EXPECT_TRUE(ends(*shell));
  EXPECT_TRUE(ends(*sleeper));
  stop_kernel(*kernel);  // a second stop finds nothing and does nothing
  unsetenv("SV_PYTHON");
}

TEST(KernelThread, AStartFailureIsLoggedWithTheSystemsText) {
  // The interpreter starts for its probe; the kernel cannot start in a folder that is not there.
  TempDir dir;
  setenv("SV_PYTHON", "/bin/true", 1);
  platform::AppHandle app;
  auto kernel = std::make_shared<Kernel>();
  app.manage(kernel);
  std::string log =
      test_support::captured_stderr([&] { run_::kernel_thread(app, dir / "kernel.py", dir / "no such folder"); });
  EXPECT_EQ(log, "[sorvanel] failed to start notebook kernel: No such file or directory\n");
  EXPECT_FALSE(kernel->child.has_value());
  unsetenv("SV_PYTHON");
}

TEST(OpenNotebook, AnOpenWindowIsShownAndFocusedWithoutTestingThePort) {
  auto shell = std::make_shared<RecordingShell>(std::set<std::string>{"notebook"});
  auto started = std::chrono::steady_clock::now();
  open_notebook_thread(app_with(shell));
  // Nothing listens on the kernel's port: a port test would have taken three seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"show notebook", "focus notebook"}));
}

TEST(OpenNotebook, WithoutAKernelTheDialogSaysSoAfterAboutThreeSeconds) {
  auto shell = std::make_shared<RecordingShell>();
  auto started = std::chrono::steady_clock::now();
  open_notebook_thread(app_with(shell));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
  EXPECT_EQ(shell->calls(),
            (std::vector<std::string>{
                "dialog Sorvanel Notebook | The notebook kernel isn't running. It needs python3 with pandas, numpy and "
                "matplotlib — install those, then restart Sorvanel."}));
}

TEST(OpenNotebook, AnsweringKernelGetsOneWindowEvenFromTwoQuickClicks) {
  test_support::PortListener kernel_port(KERNEL_PORT);
  ASSERT_TRUE(kernel_port.listening);
  auto shell = std::make_shared<RecordingShell>();
  platform::AppHandle app = app_with(shell);
  open_notebook_thread(app);
  open_notebook_thread(app);  // the first window is not made yet: both hand over the job
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"main-thread task", "main-thread task"}));
  shell->run_tasks();
  auto made = shell->made();
  ASSERT_EQ(made.size(), 1u);
  const platform::WindowConfig& window = made[0];
  EXPECT_EQ(window.label, "notebook");
  EXPECT_EQ(window.url, "http://127.0.0.1:8799/");
  EXPECT_EQ(window.title, "Sorvanel Notebook — on-device");
  EXPECT_EQ(window.width, 1120);
  EXPECT_EQ(window.height, 840);
  EXPECT_EQ(window.min_width, 0);
  EXPECT_EQ(window.min_height, 0);
  EXPECT_FALSE(window.centered);
  // The main window's guard: pages on this computer stay, other schemes go nowhere.
  ASSERT_TRUE(window.on_navigation);
  EXPECT_TRUE(window.on_navigation("http://127.0.0.1:8799/"));
  EXPECT_TRUE(window.on_navigation("about:blank"));
  EXPECT_FALSE(window.on_navigation("file:///etc/passwd"));

  // Now that it exists, a third click shows and focuses it.
  open_notebook_thread(app);
  auto calls = shell->calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"show notebook", "focus notebook"}));
}

TEST(OpenNotebook, TheWindowOpensWithTheKernelsTokenInTheFragmentAndAsksBeforeClosing) {
  test_support::PortListener kernel_port(KERNEL_PORT);
  ASSERT_TRUE(kernel_port.listening);
  auto shell = std::make_shared<RecordingShell>();
  platform::AppHandle app = app_with(shell);
  const std::string token(64, 'a');
  app.state<Kernel>()->token = token;
  open_notebook_thread(app);
  shell->run_tasks();
  auto made = shell->made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].url, "http://127.0.0.1:8799/#" + token);
  EXPECT_TRUE(made[0].on_navigation(made[0].url)) << "the guard lets the window load its address";
  EXPECT_TRUE(made[0].ask_before_close);
  // Quitting asks too, and offers the page's own save.
  ASSERT_TRUE(made[0].quit_question.has_value());
  EXPECT_NE(made[0].quit_question->save_script.find("saveBeforeLeaving()"), std::string::npos);
}

TEST(OnMenuEvent, OpenNotebookIsHandledOnAThreadAndOtherIdsAreIgnored) {
  auto shell = std::make_shared<RecordingShell>(std::set<std::string>{"notebook"});
  platform::AppHandle app = app_with(shell);
  run_::on_menu_event(app, "open-something-else");
  run_::on_menu_event(app, "");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(shell->calls().empty());
  run_::on_menu_event(app, "open-notebook");
  EXPECT_EQ(shell->wait_calls(2), (std::vector<std::string>{"show notebook", "focus notebook"}));
}
