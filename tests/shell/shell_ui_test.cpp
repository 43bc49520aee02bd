// Sorvanel's interface (resources/shell-dist) in real Chromium, served by the real control
// server. Each test runs one scenario of tests/shell/shell_ui.mjs, which drives the browser
// with playwright-core and runs the loopback fake of the model service.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "platform/process.h"
#include "platform/window.h"
#include "publish/control_secret.h"
#include "publish/server.h"
#include "publish/state.h"
#include "support/fake_engine.h"
#include "support/fake_gitlab.h"
#include "support/http_client.h"
#include "support/opener_stand_in.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int FAKE_MODEL_PORT = 18080;  // free: every test has a network namespace of its own
// The scenario's fake engine asks the program's engine calls for this password.
constexpr const char* ENGINE_PASSWORD = "shell-test-engine-password";

const fs::path SHELL_TESTS = fs::path(SORVANEL_TEST_DIR) / "shell";

void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {"-c", "user.email=test@example.com", "-c", "user.name=Test"};
  all.insert(all.end(), args.begin(), args.end());
  auto finished = platform::run({.program = "git", .args = all, .cwd = dir});
  ASSERT_TRUE(finished && finished->ok()) << (finished ? finished->err : finished.error());
}

// The data directory of this test process: one project with a history of two versions, and a
// stored session so that a page builder sends its model requests to the fake model service.
fs::path lay_out_data(const fs::path& root) {
  fs::path data = root / "data";
  fs::path project = data / "projects/demo-bakery";
  test_support::write_text(project / "index.html", "<!doctype html><html><body><h1>Bread, baked slowly</h1></body></html>");
  git(project, {"init", "-q"});
  git(project, {"add", "-A"});
  git(project, {"commit", "-q", "-m", "First version"});
  test_support::write_text(project / "index.html", "<!doctype html><html><body><h1>Fresh bread daily</h1></body></html>");
  git(project, {"commit", "-q", "-a", "-m", "Bigger heading"});
  test_support::write_text(data / "auth/session.json", R"({"email":"baker@example.com","token":"test-token"})");
  test_support::write_text(root / "library/menu.md", "# Menu\nSourdough, rye and spelt.");
  test_support::write_text(root / "library/notes/hours.txt", "Open Tuesday to Saturday.");
  return data;
}

// The real control server with the real interface, once per test process.
const fs::path& start_server() {
  static test_support::TempDir root;
  static const fs::path data = [] {
    fs::path made = lay_out_data(root.path());
    // Exports go to the Downloads folder of this home.
    setenv("HOME", (root / "home").c_str(), 1);
    std::string fake = "http://127.0.0.1:" + std::to_string(FAKE_MODEL_PORT);
    setenv("SORVANEL_GATEWAY_URL", fake.c_str(), 1);
    setenv("SORVANEL_PROMPT_CORE_URL", (fake + "/prompt-core.txt").c_str(), 1);
    setenv("SORVANEL_ACCOUNT_URL", fake.c_str(), 1);
    setenv("SORVANEL_GITLAB_CLIENT_ID", "test-client", 1);
    publish::start(made, fs::path(SORVANEL_SOURCE_DIR) / "resources/shell-dist", platform::AppHandle());
    test_support::wait_for_listen(publish::CONTROL_PORT);
    return made;
  }();
  return data;
}

struct ScenarioRun {
  platform::Finished node;
  std::string server_log;  // what the control server wrote to standard error meanwhile
};

ScenarioRun run_scenario(const std::string& scenario,
                         std::vector<std::pair<std::string, std::string>> extra_env = {}) {
  const fs::path& data = start_server();
  if (!fs::exists(SHELL_TESTS / "node_modules/playwright-core")) {
    ADD_FAILURE() << "playwright-core is missing: run scripts/setup.d/ui.sh (make test does)";
    return {};
  }
  platform::Command node{.program = "node", .args = {(SHELL_TESTS / "shell_ui.mjs").string(), scenario}};
  node.env = {{"SHELL_UI_DATA_DIR", data.string()},
              {"SHELL_UI_FAKE_PORT", std::to_string(FAKE_MODEL_PORT)},
              {"SHELL_UI_ARTIFACTS", (fs::path(SORVANEL_BUILD_DIR) / "shell-ui").string()},
              {"SHELL_UI_LIBRARY", (data.parent_path() / "library").string()},
              {"SHELL_UI_ENGINE_PASSWORD", ENGINE_PASSWORD},
              {"SHELL_UI_API_TOKEN", publish::api_token()},
              {"SHELL_UI_TOKEN_SCRIPT", platform::origin_guarded_source({publish::shell_origin(), publish::token_script()})}};
  node.env.insert(node.env.end(), extra_env.begin(), extra_env.end());
  node.timeout = std::chrono::seconds(240);  // the hostile scenarios make hundreds of tries

  testing::internal::CaptureStderr();
  auto finished = platform::run(node);
  ScenarioRun run{.server_log = testing::internal::GetCapturedStderr()};
  if (!finished) {
    ADD_FAILURE() << "node could not be started: " << finished.error();
    return run;
  }
  run.node = *finished;
  return run;
}

void expect_passed(const ScenarioRun& run, const std::string& scenario) {
  std::cout << run.node.out;  // which routes had a stand-in, for ctest -V
  EXPECT_EQ(run.node.exit_code, 0) << run.node.out << run.node.err << "\nserver log:\n" << run.server_log;
  EXPECT_NE(run.node.out.find("scenario " + scenario + ": passed"), std::string::npos) << run.node.out;
}

TEST(ShellUi, LoadsWithoutConsoleErrorsAndOpensEveryPart) {
  auto run = run_scenario("load");
  expect_passed(run, "load");
}

TEST(ShellUi, BuildShowsSayAndStepsLiveThenThePreview) {
  auto run = run_scenario("build");
  expect_passed(run, "build");
}

TEST(ShellUi, ErrorFrameIsShownAsAnError) {
  auto run = run_scenario("error");
  expect_passed(run, "error");
}

// The chat goes through the program's own route and relay to the scenario's fake engine, as
// the running engine whose password the relay's calls carry.
ScenarioRun run_chat_scenario(const std::string& scenario) {
  start_server();
  test_support::register_engine_password(*publish::APP.get(), ENGINE_PASSWORD);
  return run_scenario(scenario);
}

TEST(ShellUi, ChatShowsTheAgentAtWorkThenThePreview) {
  auto run = run_chat_scenario("chat");
  expect_passed(run, "chat");
}

TEST(ShellUi, LeavingAsksWhileAPageIsBuiltOrTheAgentAnswers) {
  auto run = run_chat_scenario("leaveDuringWork");
  expect_passed(run, "leaveDuringWork");
}

TEST(ShellUi, AgentErrorIsShownAsAnError) {
  auto run = run_chat_scenario("chatError");
  expect_passed(run, "chatError");
}

TEST(ShellUi, ProjectsOpenRestoreSnapshotExportAndPublish) {
  auto run = run_scenario("projects");
  expect_passed(run, "projects");
}

TEST(ShellUi, SignOutAndSignInWithTheCodeShownGitLabAndHelp) {
  test_support::OpenerStandIn opener;  // the sign-in and help pages are not opened for real
  auto run = run_scenario("account");
  expect_passed(run, "account");
  auto opened = opener.opened(1);
  EXPECT_TRUE(std::ranges::any_of(opened, [](const std::string& url) { return url.ends_with("/help"); }))
      << testing::PrintToString(opened);
}

TEST(ShellUi, EveryFailedSignInOffersSignInAgain) {
  test_support::OpenerStandIn opener;  // the sign-in page is not opened for real
  expect_passed(run_scenario("signInAgain"), "signInAgain");
}

TEST(ShellUi, FailedBuildKeepsTheRequestAndOffersToTryAgain) {
  expect_passed(run_scenario("retry"), "retry");
}

TEST(ShellUi, SplitPageMarkersAreNotShownAsTheModelsWords) {
  expect_passed(run_scenario("markers"), "markers");
}

TEST(ShellUi, NewPageForAnExistingProjectAsksBeforeReplacingIt) {
  expect_passed(run_scenario("replaceWarning"), "replaceWarning");
}

TEST(ShellUi, AgentMarkdownIsShownFormattedFromHarmlessElements) {
  expect_passed(run_chat_scenario("markdown"), "markdown");
}

TEST(ShellUi, LongSilencesShowTheWorkGoingOnAndForHowLong) {
  expect_passed(run_chat_scenario("slowModel"), "slowModel");
}

TEST(ShellUi, ProgressLineShowsOnlyTrueTextWhileTheModelStreamsSlowly) {
  expect_passed(run_chat_scenario("news"), "news");
}

TEST(ShellUi, StopEndsAStalledBuildAndKeepsTheRequest) {
  expect_passed(run_scenario("stop"), "stop");
}

TEST(ShellUi, PagesTheAgentWroteCanBeOpened) {
  expect_passed(run_chat_scenario("agentPages"), "agentPages");
}

TEST(ShellUi, EveryControlStaysVisibleFromTheSmallestWindowUp) {
  expect_passed(run_scenario("layout"), "layout");
}

TEST(ShellUi, GitLabIsLinkedInTheBrowserTab) {
  test_support::FakeGitLab gitlab;
  ASSERT_FALSE(gitlab.host.empty()) << gitlab.error;
  setenv("SORVANEL_GITLAB_HOST", gitlab.host.c_str(), 1);
  auto run = run_scenario("gitlab", {{"SHELL_UI_GITLAB", gitlab.host}});
  expect_passed(run, "gitlab");
  EXPECT_NE(gitlab.log().find("code_challenge_method=S256"), std::string::npos) << gitlab.log();
  EXPECT_NE(test_support::read_text(start_server() / "gitlab.json").find("\"user\": \"tester\""), std::string::npos);
}

TEST(ShellUi, GitLabNotConfiguredSaysWhatToSet) {
  start_server();
  unsetenv("SORVANEL_GITLAB_CLIENT_ID");
  auto run = run_scenario("gitlabUnset");
  expect_passed(run, "gitlabUnset");
}

TEST(ShellUi, LibraryFolderAndSources) {
  auto run = run_scenario("documents");
  expect_passed(run, "documents");
}

TEST(ShellUi, WindowErrorsAndRejectionsReachTheLog) {
  auto run = run_scenario("clientlog");
  expect_passed(run, "clientlog");
  EXPECT_NE(run.server_log.find("[sorvanel] client error [window]: Uncaught Error: boom from the test (/)"), std::string::npos)
      << run.server_log;
  EXPECT_NE(run.server_log.find("[sorvanel] client error [promise]: rejected in the test (/)"), std::string::npos)
      << run.server_log;
}

TEST(ShellUi, MissingRoutesGivePlainSentences) {
  auto run = run_scenario("unbuilt");
  expect_passed(run, "unbuilt");
}

// A hostile page served as a project preview gets nothing from the program's routes, whether
// it is opened on its own or framed; the opener never runs and nothing reaches the log.
void expect_untouched(const ScenarioRun& run, const test_support::OpenerStandIn& opener) {
  EXPECT_EQ(opener.opened(1, 3), std::vector<std::string>{});
  EXPECT_EQ(run.server_log.find("client error [hostile]"), std::string::npos) << run.server_log;
}

// The hostile page also tries /oauth/start, whose answer sends the browser on to GitLab: here
// that is a loopback port where nothing listens.
ScenarioRun run_hostile(const std::string& scenario) {
  setenv("SORVANEL_GITLAB_HOST", "127.0.0.1:9", 1);
  return run_scenario(scenario);
}

TEST(ShellUi, HostilePreviewOpenedOnItsOwnReachesNoRoute) {
  test_support::OpenerStandIn opener;
  auto run = run_hostile("hostileOwnWindow");
  expect_passed(run, "hostileOwnWindow");
  expect_untouched(run, opener);
}

TEST(ShellUi, HostilePreviewInAFrameReachesNoRoute) {
  test_support::OpenerStandIn opener;
  auto run = run_hostile("hostileInFrames");
  expect_passed(run, "hostileInFrames");
  expect_untouched(run, opener);
}

TEST(ShellUi, ForeignSiteCannotReadPreviewsOrTheirHistory) {
  auto run = run_scenario("foreignSite");
  expect_passed(run, "foreignSite");
}

TEST(ShellUi, ProjectsReadNeitherEachOthersFilesNorStorage) {
  auto run = run_scenario("neighbours");
  expect_passed(run, "neighbours");
}

TEST(ShellUi, SitesReadNoSiblingByAbsoluteEncodedOrLinkedPathsNorInstallWorkers) {
  auto run = run_scenario("sitesApart");
  expect_passed(run, "sitesApart");
}

TEST(ShellUi, PreviewOnItsOwnKeepsStorageFormsAndLinks) {
  auto run = run_scenario("ownWindow");
  expect_passed(run, "ownWindow");
}

}  // namespace
