// Git on a project folder runs confined as the agent engine is: whatever the repository names
// (hooks, a file-system monitor, filter drivers, an ssh command), all of which the agent can
// write, runs with no more rights than the agent's own commands, while snapshot, commit and
// restore go on working.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "platform/files.h"
#include "sandbox/sandbox.h"
#include "support/control_server.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using test_support::commit_count;
using test_support::control_server;
using test_support::git;
using test_support::http_post;
using test_support::write_text;

// A repository setting made by the agent that has git run a program of the agent's.
struct Hostile {
  std::string name;
  bool passes_input;  // the program stands between git and a file's content (a filter)
  // Makes `program` run when git works in the folder.
  void (*plant)(const fs::path& folder, const fs::path& program);
};

void make_executable(const fs::path& file) { fs::permissions(file, fs::perms::owner_all); }

const Hostile HOSTILE[] = {
    {"post-commit-hook", false,
     [](const fs::path& folder, const fs::path& program) {
       fs::create_directories(folder / ".git/hooks");
       fs::copy_file(program, folder / ".git/hooks/post-commit");
     }},
    {"fsmonitor", false, [](const fs::path& folder, const fs::path& program) { git(folder, {"config", "core.fsmonitor", program.string()}); }},
    {"filter-driver", true,
     [](const fs::path& folder, const fs::path& program) {
       git(folder, {"config", "filter.agent.clean", program.string()});
       write_text(folder / ".gitattributes", "* filter=agent\n");
     }},
    {"ssh-command", false,
     [](const fs::path& folder, const fs::path& program) {
       git(folder, {"remote", "add", "origin", "ssh://git@example.invalid/site.git"});
       git(folder, {"config", "remote.origin.push", "HEAD"});
       git(folder, {"config", "core.sshCommand", program.string()});
     }},
};

class ConfinedGit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(sandbox::launcher())) GTEST_SKIP() << "no " << sandbox::launcher() << ": git runs unconfined here";
    unsetenv("SORVANEL_NO_SANDBOX");
    control_server();
    write_text(home / ".bashrc", "# the user's own\n");
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override { unsetenv("SORVANEL_NO_SANDBOX"); }

  // A program of the agent's, kept in the data folder, that tries to leave a mark in the home
  // folder, leaves one in the data folder (where the agent may write) and, as a filter, passes
  // its input on.
  fs::path agent_program(const std::string& name, bool passes_input = false) {
    fs::path program = data() / "projects" / "agent-tools" / name;
    write_text(program, "#!/bin/sh\ntouch '" + escaped(name).string() + "' 2>/dev/null\necho ran >> '" +
                            ran(name).string() + "'\n" + (passes_input ? "cat\n" : ""));
    make_executable(program);
    return program;
  }
  fs::path escaped(const std::string& name) const { return home / (name + "-escaped"); }
  fs::path ran(const std::string& name) const { return data() / "projects" / (name + "-ran"); }
  static fs::path data() { return control_server().data_dir; }

  test_support::TempDir tmp;
  fs::path home = tmp / "home";
};

TEST_F(ConfinedGit, WhatTheRepositoryNamesRunsWithTheAgentsRightsAndSnapshotAndRestoreStillWork) {
  for (const Hostile& hostile : HOSTILE) {
    fs::path folder = data() / "projects" / hostile.name;
    write_text(folder / "index.html", "<p>one</p>");
    git(folder, {"init", "-q"});
    hostile.plant(folder, agent_program(hostile.name, hostile.passes_input));

    for (const char* page : {"<p>one</p>", "<p>two</p>"}) {
      write_text(folder / "index.html", page);
      auto saved = http_post("/api/snapshot", json{{"dir", folder.string()}}.dump());
      EXPECT_EQ(saved.body, R"({"status":"saved"})") << hostile.name;
    }
    std::string first = git(folder, {"rev-parse", "HEAD~1"}).substr(0, 40);
    auto restored = http_post("/api/restore", json{{"project", hostile.name}, {"hash", first}}.dump());
    EXPECT_EQ(restored.status, 200) << hostile.name << ": " << restored.body;

    EXPECT_EQ(platform::read_file(folder / "index.html").value_or(""), "<p>one</p>") << hostile.name;
    EXPECT_EQ(commit_count(folder), 3) << hostile.name;
    EXPECT_TRUE(fs::exists(ran(hostile.name))) << hostile.name << ": the agent's program never ran";
    EXPECT_FALSE(fs::exists(escaped(hostile.name))) << hostile.name << ": it wrote into the home folder";
  }
  EXPECT_EQ(platform::read_file(home / ".bashrc").value_or(""), "# the user's own\n");
}

// Switched off, git runs as the sandbox module runs the engine then: plainly, with its warning.
TEST_F(ConfinedGit, WithTheSandboxSwitchedOffGitRunsPlainly) {
  setenv("SORVANEL_NO_SANDBOX", "1", 1);
  const Hostile& hook = HOSTILE[0];
  fs::path folder = data() / "projects" / "unconfined";
  write_text(folder / "index.html", "<p>one</p>");
  git(folder, {"init", "-q"});
  hook.plant(folder, agent_program("unconfined"));
  testing::internal::CaptureStderr();
  auto answer = http_post("/api/snapshot", json{{"dir", folder.string()}}.dump());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.body, R"({"status":"saved"})");
  EXPECT_NE(err.find("[sorvanel] running the agent WITHOUT the OS sandbox"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(escaped("unconfined")));
}

}  // namespace
