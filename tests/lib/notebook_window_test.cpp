// The real executable under Xvfb with the real kernel script: Tools → Open Notebook opens the
// window "notebook" on the kernel's page, whose first request starts the kernel's worker, and a
// typed cell runs there; a second call shows the window again; closing it with unsaved cells
// asks first, and so does quitting in every way, with an offer to save; quitting while the
// shell builds a page asks too; without a kernel the dialog says so; and no kernel outlives the
// application.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "support/desktop.h"
#include "support/http_client.h"
#include "support/processes.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;

namespace {

constexpr const char* NOTEBOOK_WINDOW = "^Sorvanel Notebook — on-device$";
constexpr const char* DIALOG_WINDOW = "^Sorvanel Notebook$";
constexpr const char* MAIN_WINDOW = "^Sorvanel$";
constexpr const char* SAVE_QUESTION = "^Save the notebook before quitting\\?$";
constexpr const char* WORK_QUESTION = "^Quit while Sorvanel is working\\?$";

std::string read_proc(int pid, const char* entry) {
  return platform::read_file("/proc/" + std::to_string(pid) + "/" + entry).value_or("");
}

// The kernel and its worker: the application's descendants that run the kernel script (python,
// not the launcher that starts it, whose command line names the script too).
std::vector<int> kernel_processes(int app_pid) {
  std::vector<int> found;
  for (pid_t pid : descendants_of(app_pid)) {
    if (read_proc(pid, "comm").starts_with("python") &&
        read_proc(pid, "cmdline").find("notebook-kernel/kernel.py") != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

class NotebookWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
  }

  // The ids of the windows whose title matches, visible ones only when asked.
  std::vector<std::string> windows(const std::string& title, bool visible_only = false) const {
    std::vector<std::string> args = {"search"};
    if (visible_only) args.push_back("--onlyvisible");
    args.insert(args.end(), {"--name", title});
    std::istringstream ids(display.client("xdotool", args));
    std::vector<std::string> found;
    for (std::string id; ids >> id;) found.push_back(id);
    return found;
  }

  // How many windows of the application are visible.
  std::size_t app_windows(int app_pid) const {
    std::istringstream ids(
        display.client("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(app_pid), "--class", "."}));
    std::size_t count = 0;
    for (std::string id; ids >> id;) ++count;
    return count;
  }

  // Waits until the question before quitting is shown (a window named by the question) and the
  // application has `windows` visible windows, the question among them.
  bool wait_question(const DesktopApp& app, const std::string& question, std::size_t windows) const {
    return wait_until([&] { return !this->windows(question, true).empty() && app_windows(app.pid()) == windows; }, 20s);
  }

  // Answers the open question with Escape ("Stay"); true once it has gone and the program
  // runs on with `windows` windows.
  bool stay(const DesktopApp& app, std::size_t windows) const {
    display.client("xdotool", {"key", "Escape"});
    return wait_until([&] { return app_windows(app.pid()) == windows; }, 20s) && !process_gone(app.pid());
  }

  void key_in(const std::string& window, const std::string& key) const {
    display.client("xdotool", {"windowfocus", "--sync", window});
    display.client("xdotool", {"key", key});
  }

  bool wait_window(const std::string& title, int seconds, bool visible_only = false) const {
    return wait_until([&] { return !windows(title, visible_only).empty(); }, std::chrono::seconds(seconds));
  }

  // Tools → Open Notebook in the main window's menu bar, by keyboard: F10 opens the first
  // menu, Left wraps round to the last one ("Tools"), Down and Return pick its only item.
  void open_notebook_from_menu() const {
    auto main = windows(MAIN_WINDOW, true);
    ASSERT_EQ(main.size(), 1u);
    display.client("xdotool", {"windowfocus", "--sync", main[0]});
    for (const char* key : {"F10", "Left", "Down", "Return"}) {
      display.client("xdotool", {"key", key});
      std::this_thread::sleep_for(300ms);
    }
  }

  // Types a cell that writes `file` in HOME and runs it with Shift+Enter, until it has run. Keys
  // typed before the page has focused its first cell go nowhere: the page asks the kernel for
  // its status right after, and that first request starts the kernel's worker, so typing waits
  // for the worker. A silent try (the window's focus came late) is repeated.
  bool run_typed_cell(const DesktopApp& app, const std::string& window, const std::string& file) const {
    fs::path written = app.home() / file;
    auto ran = [&] { return platform::read_file(written).value_or("") == "from the window"; };
    if (!wait_until([&] { return kernel_processes(app.pid()).size() == 2; }, 60s)) return false;
    for (int attempt = 0; attempt < 3 && !ran(); ++attempt) {
      display.client("xdotool", {"windowfocus", "--sync", window});
      display.client("xdotool", {"type", "--delay", "20", "open('" + file + "', 'w').write('from the window')"});
      display.client("xdotool", {"key", "shift+Return"});
      wait_until(ran, 15s);
    }
    return ran();
  }

  VirtualDisplay display;
  FakeEngine engine;
};

TEST_F(NotebookWindow, OpensOnTheKernelRunsACellShowsAgainAndStopsTheKernelWithTheMainWindow) {
  DesktopApp app(display, engine);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.wait_log(SHELL_LOADED, 90)) << app.log();
  ASSERT_TRUE(app.wait_log("[notebook] listening on http://127.0.0.1:8799/", 30)) << app.log();
  // The kernel runs from start-up; its worker, with the costly imports, waits for the page.
  EXPECT_EQ(kernel_processes(app.pid()).size(), 1u) << "the worker started before the notebook was opened";

  open_notebook_from_menu();
  ASSERT_TRUE(wait_window(NOTEBOOK_WINDOW, 20)) << app.log();
  std::string notebook = windows(NOTEBOOK_WINDOW)[0];
  std::string geometry = display.client("xdotool", {"getwindowgeometry", notebook});
  EXPECT_NE(geometry.find("Geometry: 1120x840"), std::string::npos) << geometry;

  // The page focuses its first cell; a typed cell runs in the kernel, whose folder is HOME. The
  // page has the kernel's token from the window's address.
  EXPECT_TRUE(run_typed_cell(app, notebook, "ran.txt")) << app.log();

  // Hidden, it comes back on the next call; no second window is made.
  display.client("xdotool", {"windowunmap", "--sync", notebook});
  ASSERT_TRUE(windows(NOTEBOOK_WINDOW, true).empty());
  open_notebook_from_menu();
  EXPECT_TRUE(wait_window(NOTEBOOK_WINDOW, 20, true)) << app.log();
  EXPECT_EQ(windows(NOTEBOOK_WINDOW).size(), 1u);

  // Closing the main window quits: the notebook's unsaved cell is asked about first, and once
  // the user quits without saving the kernel and the engine are stopped and the program ends.
  auto kernel = kernel_processes(app.pid());
  ASSERT_EQ(kernel.size(), 2u) << "the kernel and its worker";
  auto main = windows(MAIN_WINDOW, true);
  ASSERT_EQ(main.size(), 1u);
  display.client("xdotool", {"windowfocus", "--sync", main[0]});
  display.client("xdotool", {"key", "ctrl+w"});
  ASSERT_TRUE(wait_question(app, SAVE_QUESTION, 3)) << app.log();
  display.client("xdotool", {"key", "alt+w"});  // "Quit Without Saving"
  EXPECT_TRUE(wait_until([&] { return process_gone(kernel[0]) && process_gone(kernel[1]); }, 10s));
  EXPECT_TRUE(engine.gone(5));
  EXPECT_EQ(app.wait_exit(15), 0) << app.log();
}

// The application's WebKit web processes.
std::set<pid_t> web_processes(int app_pid) {
  std::set<pid_t> found;
  for (pid_t pid : descendants_of(app_pid)) {
    if (read_proc(pid, "comm").starts_with("WebKitWebProces")) found.insert(pid);
  }
  return found;
}

TEST_F(NotebookWindow, ClosingItWithUnsavedCellsAsksFirst) {
  struct Case {
    const char* name;
    bool unsaved;
    bool page_answers_late;  // as on a busy machine: the page's process is stopped for a second
    bool stays_first;        // the user answers "Stay on Page" (Escape) to the first question
  };
  for (const Case& c : {Case{"nothing unsaved", false, false, false}, Case{"unsaved cells", true, false, false},
                        Case{"unsaved cells, the page answers late", true, true, false},
                        Case{"unsaved cells, the user stays first", true, false, true}}) {
    SCOPED_TRACE(c.name);
    FakeEngine own_engine;
    DesktopApp app(display, own_engine);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.wait_log(SHELL_LOADED, 30)) << app.log();
    ASSERT_TRUE(app.wait_log("[notebook] listening on http://127.0.0.1:8799/", 30)) << app.log();
    std::set<pid_t> shell_pages = web_processes(app.pid());
    open_notebook_from_menu();
    ASSERT_TRUE(wait_window(NOTEBOOK_WINDOW, 20)) << app.log();
    std::string notebook = windows(NOTEBOOK_WINDOW)[0];
    // The notebook page's process: the web process that its window added.
    pid_t page = -1;
    ASSERT_TRUE(wait_until([&] {
      for (pid_t pid : web_processes(app.pid())) {
        if (!shell_pages.contains(pid)) page = pid;
      }
      return page > 0;
    }, 20s)) << app.log();
    // The typed cell makes the notebook unsaved; its run also shows that the page has loaded.
    if (c.unsaved) ASSERT_TRUE(run_typed_cell(app, notebook, "unsaved.txt")) << app.log();
    auto closed = [&] { return windows(NOTEBOOK_WINDOW).empty(); };

    // Ctrl+W: with unsaved cells the user is asked whether to leave the page, and the window
    // waits for the answer; once answered (Return on the focused "Leave Page"), it closes. The
    // kernel runs on for the next Open Notebook.
    display.client("xdotool", {"windowfocus", "--sync", notebook});
    if (c.page_answers_late) ::kill(page, SIGSTOP);
    display.client("xdotool", {"key", "ctrl+w"});
    if (c.page_answers_late) {
      std::this_thread::sleep_for(1s);  // the stall itself, not a wait for a condition
      ::kill(page, SIGCONT);
    }
    if (!c.unsaved) {
      EXPECT_TRUE(wait_until(closed, 20s)) << app.log();
      continue;
    }
    EXPECT_FALSE(wait_until(closed, 3s)) << "the window closed without asking";
    if (c.stays_first) {
      // The question is the application's third visible window; Escape answers "Stay on Page".
      auto question_shown = [&] { return app_windows(app.pid()) == 3; };
      ASSERT_TRUE(wait_until(question_shown, 20s)) << app.log();
      display.client("xdotool", {"key", "Escape"});
      ASSERT_TRUE(wait_until([&] { return app_windows(app.pid()) == 2; }, 20s)) << app.log();
      EXPECT_FALSE(closed()) << "the window closed although the user stayed";
      display.client("xdotool", {"windowfocus", "--sync", notebook});
      display.client("xdotool", {"key", "ctrl+w"});
    }
    // On a busy machine the question may come up late: Return is pressed until it has answered.
    EXPECT_TRUE(wait_until([&] {
      display.client("xdotool", {"key", "Return"});
      return wait_until(closed, 2s);
    }, 40s)) << app.log();
    EXPECT_EQ(kernel_processes(app.pid()).size(), 2u);
  }
}

TEST_F(NotebookWindow, QuittingWithAnUnsavedCellAsksEveryWayAndOffersToSave) {
  DesktopApp app(display, engine);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.wait_log(SHELL_LOADED, 90)) << app.log();
  ASSERT_TRUE(app.wait_log("[notebook] listening on http://127.0.0.1:8799/", 30)) << app.log();
  open_notebook_from_menu();
  ASSERT_TRUE(wait_window(NOTEBOOK_WINDOW, 20)) << app.log();
  std::string notebook = windows(NOTEBOOK_WINDOW)[0];
  std::string main = windows(MAIN_WINDOW, true).at(0);
  ASSERT_TRUE(run_typed_cell(app, notebook, "kept.txt")) << app.log();

  // Ctrl+Q in the notebook window, Ctrl+W on the main window and File → Quit each ask; the
  // answer "Stay" keeps both windows and the program.
  struct Way {
    const char* name;
    std::function<void()> quit;
  };
  for (const Way& way : {Way{"Ctrl+Q", [&] { key_in(notebook, "ctrl+q"); }},
                         Way{"closing the main window", [&] { key_in(main, "ctrl+w"); }},
                         Way{"File → Quit", [&] {
                               display.client("xdotool", {"windowfocus", "--sync", main});
                               for (const char* key : {"F10", "Down", "Down", "Return"}) {  // File, Close Window, Quit
                                 display.client("xdotool", {"key", key});
                                 std::this_thread::sleep_for(300ms);
                               }
                             }}}) {
    SCOPED_TRACE(way.name);
    way.quit();
    ASSERT_TRUE(wait_question(app, SAVE_QUESTION, 3)) << app.log();
    ASSERT_TRUE(stay(app, 2)) << app.log();
  }
  EXPECT_EQ(windows(NOTEBOOK_WINDOW).size(), 1u);
  EXPECT_EQ(kernel_processes(app.pid()).size(), 2u);

  // Return takes the offer to save: the notebook's own save dialog opens with its name chosen,
  // Return there saves, and then the program quits. The saved notebook holds the typed cell,
  // which staying had kept.
  key_in(notebook, "ctrl+q");
  ASSERT_TRUE(wait_question(app, SAVE_QUESTION, 3)) << app.log();
  display.client("xdotool", {"key", "Return"});
  fs::path saved = app.home() / "Documents" / "Untitled.ipynb";
  // The page's dialog comes as the question goes; a Return that comes too early does no harm.
  EXPECT_TRUE(wait_until([&] {
    if (!process_gone(app.pid())) key_in(notebook, "Return");
    return wait_until([&] { return fs::exists(saved); }, 2s);
  }, 40s)) << app.log();
  EXPECT_EQ(app.wait_exit(30), 0) << app.log();
  EXPECT_NE(platform::read_file(saved).value_or("").find("open('kept.txt', 'w').write('from the window')"),
            std::string::npos);
}

TEST_F(NotebookWindow, QuittingWhileAPageIsBuiltAsks) {
  DesktopApp app(display, engine);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.wait_log(SHELL_LOADED, 90)) << app.log();
  std::string main = windows(MAIN_WINDOW, true).at(0);
  // The fixture shell starts a build that never ends on "b".
  key_in(main, "b");
  ASSERT_TRUE(app.wait_log("client error [fixture-shell]: building", 20)) << app.log();
  for (const char* key : {"ctrl+q", "ctrl+w"}) {
    SCOPED_TRACE(key);
    key_in(main, key);
    ASSERT_TRUE(wait_question(app, WORK_QUESTION, 2)) << app.log();
    ASSERT_TRUE(stay(app, 1)) << app.log();
  }
  // "Stay" is the question's default; "Quit" quits.
  key_in(main, "ctrl+q");
  ASSERT_TRUE(wait_question(app, WORK_QUESTION, 2)) << app.log();
  display.client("xdotool", {"key", "alt+q"});
  EXPECT_EQ(app.wait_exit(30), 0) << app.log();
  EXPECT_TRUE(engine.gone(5));
}

TEST_F(NotebookWindow, WithoutAKernelOpenNotebookShowsTheDialog) {
  DesktopApp app(display, engine, {{"SV_PYTHON", "/nowhere/python3"}});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.wait_log("[sorvanel] python3 not found — notebook disabled\n", 20)) << app.log();
  ASSERT_TRUE(app.wait_log(SHELL_LOADED, 90)) << app.log();
  open_notebook_from_menu();
  // The port is tried for about three seconds first.
  EXPECT_TRUE(wait_window(DIALOG_WINDOW, 20)) << app.log();
  EXPECT_TRUE(windows(NOTEBOOK_WINDOW).empty());
}

TEST_F(NotebookWindow, NoKernelOutlivesTheApplication) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    FakeEngine own_engine;
    DesktopApp app(display, own_engine);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.wait_log("[notebook] listening on http://127.0.0.1:8799/", 30)) << app.log();
    ASSERT_TRUE(app.wait_log(SHELL_LOADED, 90)) << app.log();
    // The opened page starts the kernel's worker.
    open_notebook_from_menu();
    std::vector<int> kernel;
    ASSERT_TRUE(wait_until([&] { return (kernel = kernel_processes(app.pid())).size() == 2; }, 60s)) << app.log();
    kill(app.pid(), signal);
    app.wait_exit(15);
    EXPECT_TRUE(wait_until([&] { return process_gone(kernel[0]) && process_gone(kernel[1]); }, 10s));
  }
}

}  // namespace
