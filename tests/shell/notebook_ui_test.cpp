// The notebook page in real Chromium, served by the real kernel script: a cell that plots with
// matplotlib shows its image, tables, errors, interrupt, save and open; Python typed with Tab and
// Enter; unsaved work kept from a reload; printed lines shown while their cell runs; Restart
// asks; notebooks of other tools saved again whole, their markdown and images shown and nothing
// hostile in them run; and a kernel without pandas says so. The scenarios live in tests/shell/notebook_ui.mjs; their screenshots go to
// build/notebook-ui.
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>

#include "lib/engine.h"
#include "platform/process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const fs::path SHELL_TESTS = fs::path(SORVANEL_TEST_DIR) / "shell";
const fs::path ARTIFACTS = fs::path(SORVANEL_BUILD_DIR) / "notebook-ui";
// The kernel's token, given to it as the program gives it and to the page in the fragment.
const std::string TOKEN = "7d3f0c9a51be48e2a6c4f1d08b27e93c5a1f6d4e0b9c83a7f2e5d1c6b4a09e8f";

// Starts the kernel on 8799 with a home folder of its own, runs the scenario, stops the kernel.
void run_scenario(const std::string& scenario, std::vector<std::pair<std::string, std::string>> kernel_env = {}) {
  if (!fs::exists(SHELL_TESTS / "node_modules/playwright-core")) {
    FAIL() << "playwright-core is missing: run scripts/setup.d/ui.sh (make test does)";
  }
  test_support::TempDir home;
  platform::Command kernel{.program = "/usr/bin/python3",
                           .args = {(fs::path(SORVANEL_SOURCE_DIR) / "resources/notebook-kernel/kernel.py").string()}};
  kernel.env = {{"HOME", home.path().string()},
                {"SV_NB_PORT", "8799"},
                {"SV_NB_TOKEN", TOKEN},
                {"PYTHONDONTWRITEBYTECODE", "1"}};
  kernel.env.insert(kernel.env.end(), kernel_env.begin(), kernel_env.end());
  kernel.env_unset = {"XDG_CONFIG_HOME"};
  kernel.out = platform::Stream::inherit;
  kernel.err = platform::Stream::inherit;
  kernel.own_process_group = true;
  auto child = platform::spawn(kernel);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(test_support::wait_for_listen(8799));

  platform::Command node{.program = "node", .args = {(SHELL_TESTS / "notebook_ui.mjs").string(), scenario}};
  node.env = {{"NOTEBOOK_URL", "http://127.0.0.1:8799/#" + TOKEN},
              {"NOTEBOOK_HOME", home.path().string()},
              {"NOTEBOOK_ARTIFACTS", ARTIFACTS.string()}};
  node.timeout = std::chrono::seconds(180);
  auto finished = platform::run(node);
  kill_child_group(*child);
  ASSERT_TRUE(finished.has_value()) << finished.error();
  std::cout << finished->out;
  EXPECT_EQ(finished->exit_code, 0) << finished->out << finished->err;
  EXPECT_NE(finished->out.find("scenario " + scenario + ": passed"), std::string::npos) << finished->out;
}

TEST(NotebookUi, PlotsTablesErrorsInterruptSaveAndOpenInChromium) {
  run_scenario("notebook");
  EXPECT_TRUE(fs::exists(ARTIFACTS / "notebook.png"));
}

TEST(NotebookUi, PythonIsTypedWithTabShiftTabAndEnterInChromium) { run_scenario("editing"); }

TEST(NotebookUi, AReloadAsksBeforeUnsavedCellsAreLost) { run_scenario("unsaved"); }

TEST(NotebookUi, NotebooksOfOtherToolsKeepWhatThePageDoesNotShowWhenSavedAgain) {
  run_scenario("other-tools");
  EXPECT_TRUE(fs::exists(ARTIFACTS / "notebook-other-tools.png"));
}

TEST(NotebookUi, PrintedLinesShowWhileTheCellRunsAndThePageFollowsThem) {
  run_scenario("live");
  EXPECT_TRUE(fs::exists(ARTIFACTS / "notebook-live.png"));
}

TEST(NotebookUi, RestartAsksFirstAndStayingKeepsTheVariables) { run_scenario("restart"); }

TEST(NotebookUi, AForeignNotebooksMarkdownAndImagesShowAndNothingInThemRuns) {
  run_scenario("foreign");
  EXPECT_TRUE(fs::exists(ARTIFACTS / "notebook-foreign.png"));
}

TEST(NotebookUi, AMissingPackageIsNamedAndPlainPythonRuns) {
  // A pandas that cannot be imported shadows the installed one.
  test_support::TempDir shadow;
  test_support::write_text(shadow / "pandas/__init__.py", "raise ImportError('No module named pandas')\n");
  run_scenario("missing", {{"PYTHONPATH", shadow.path().string()}});
  EXPECT_TRUE(fs::exists(ARTIFACTS / "notebook-missing.png"));
}

}  // namespace
