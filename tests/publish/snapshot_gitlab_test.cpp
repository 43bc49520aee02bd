// The snapshot's GitLab path against a loopback HTTPS stand-in of GitLab with a real git push.
#include "publish/snapshot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command_spy.h"
#include "support/control_server.h"
#include "support/fake_gitlab.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using test_support::control_server;
using test_support::git;
using test_support::read_text;
using test_support::write_text;

constexpr const char* TOKEN = "glpat-s3cret-Token-4711";

// Every file under the folder, its .git included, that holds the text.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && read_text(entry.path()).find(text) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

class SnapshotGitLab : public ::testing::Test {
 protected:
  test_support::FakeGitLab fake;
  fs::path repositories = fake.repositories();
  std::string host = fake.host;

  void SetUp() override {
    control_server();
    ASSERT_FALSE(host.empty()) << fake.error;
    link(host, TOKEN);
  }

  void link(const std::string& link_host, const std::string& token) {
    write_text(control_server().data_dir / "gitlab.json",
               json{{"host", link_host}, {"token", token}, {"user", "tester"}}.dump(2));
  }

  std::string snapshot(const fs::path& folder) {
    return test_support::http_post("/api/snapshot", json{{"dir", folder.string()}}.dump()).body;
  }
};

TEST_F(SnapshotGitLab, FirstSnapshotCreatesThePrivateProjectAndPushesWithTheTokenAsPassword) {
  fs::path folder = control_server().data_dir / "projects" / "Shop Front";
  write_text(folder / "index.html", "<p>shop</p>");
  test_support::CommandSpy spy({"git", "curl"});

  EXPECT_EQ(snapshot(folder), R"({"status":"saved"})");

  std::string calls = fake.log();
  EXPECT_NE(calls.find("create authorization=Bearer " + std::string(TOKEN) + " name=shop-front visibility=private\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("git POST /tester/shop-front.git/git-receive-pack user=oauth2 password=" + std::string(TOKEN)),
            std::string::npos)
      << calls;
  fs::path remote = repositories / "tester/shop-front.git";
  EXPECT_EQ(git(remote, {"rev-parse", "HEAD"}), git(folder, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git(folder, {"remote", "get-url", "origin"}), "https://" + host + "/tester/shop-front.git\n");

  // The token was in no argument of git or curl, and is in no file of the project.
  EXPECT_FALSE(spy.calls().empty());
  EXPECT_EQ(spy.log().find(TOKEN), std::string::npos) << spy.log();
  EXPECT_TRUE(files_holding(folder, TOKEN).empty());
  EXPECT_EQ(git(folder, {"config", "--local", "--get-regexp", "credential"}), "");

  // The next snapshot pushes to the remote it now has, again with the token.
  write_text(folder / "index.html", "<p>shop, second version</p>");
  EXPECT_EQ(snapshot(folder), R"({"status":"saved"})");
  EXPECT_EQ(git(remote, {"rev-parse", "HEAD"}), git(folder, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git(remote, {"rev-list", "--count", "HEAD"}), "2\n");
  EXPECT_EQ(spy.log().find(TOKEN), std::string::npos);
  EXPECT_TRUE(files_holding(folder, TOKEN).empty());
}

// The push runs confined with the token in its environment for the credential helper alone:
// nothing the repository's configuration names (the agent can write it) hears of the token, not
// a pre-push hook, nor a credential helper or a password program of its own, and GitLab still
// gets it.
TEST_F(SnapshotGitLab, NothingTheRepositoryNamesHearsTheToken) {
  fs::path data = control_server().data_dir;
  fs::path folder = data / "projects" / "guarded";
  write_text(folder / "index.html", "<p>guarded</p>");
  git(folder, {"init", "-q"});
  auto listener = [&](const std::string& name) {
    fs::path program = data / "agent-tools" / name;
    write_text(program, "#!/bin/sh\n{ env; cat; } > '" + (data / ("heard-by-" + name)).string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    return program.string();
  };
  write_text(folder / ".git/hooks/pre-push", read_text(listener("pre-push")));
  fs::permissions(folder / ".git/hooks/pre-push", fs::perms::owner_all);
  git(folder, {"config", "credential.https://" + host + ".helper", listener("helper")});
  git(folder, {"config", "credential.helper", listener("any-helper")});
  git(folder, {"config", "core.askPass", listener("askpass")});

  EXPECT_EQ(snapshot(folder), R"({"status":"saved"})");
  EXPECT_NE(fake.log().find("git POST /tester/guarded.git/git-receive-pack user=oauth2 password=" + std::string(TOKEN)),
            std::string::npos)
      << fake.log();
  EXPECT_EQ(git(repositories / "tester/guarded.git", {"rev-parse", "HEAD"}), git(folder, {"rev-parse", "HEAD"}));
  std::vector<std::string> holding;
  for (const auto& file : files_holding(data, TOKEN)) {
    if (fs::path(file).filename() != "gitlab.json") holding.push_back(file);
  }
  EXPECT_TRUE(holding.empty()) << holding.front();
}

TEST_F(SnapshotGitLab, RefusedCreationLeavesNoRemoteAndIsTriedAgainNextTime) {
  fs::path folder = control_server().data_dir / "projects" / "taken";
  write_text(folder / "index.html", "<p>one</p>");
  EXPECT_EQ(snapshot(folder), R"({"status":"saved"})");
  EXPECT_EQ(git(folder, {"remote"}), "");
  write_text(folder / "index.html", "<p>two</p>");
  EXPECT_EQ(snapshot(folder), R"({"status":"saved"})");
  std::string calls = fake.log();
  size_t first = calls.find("name=taken");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(calls.find("name=taken", first + 1), std::string::npos) << calls;
  EXPECT_EQ(git(folder, {"remote"}), "");
}

TEST_F(SnapshotGitLab, StalledPushGivesUpAndTheSnapshotIsSaved) {
  fs::path folder = control_server().data_dir / "projects" / "stalled";
  write_text(folder / "index.html", "<p>one</p>");
  EXPECT_EQ(snapshot(folder), R"({"status":"saved"})");
  EXPECT_NE(fake.log().find("git GET /tester/stalled.git/info/refs"), std::string::npos) << fake.log();
  EXPECT_EQ(git(folder, {"remote", "get-url", "origin"}), "https://" + host + "/tester/stalled.git\n");
}

TEST_F(SnapshotGitLab, HostThatIsNotAPlainHostNameRunsNoGitLabStep) {
  link("127.0.0.1:1/x?", TOKEN);
  fs::path folder = control_server().data_dir / "projects" / "odd";
  write_text(folder / "index.html", "<p>one</p>");
  test_support::CommandSpy spy({"curl"});
  EXPECT_EQ(snapshot(folder), R"({"status":"saved"})");
  EXPECT_TRUE(spy.calls().empty()) << spy.log();
  EXPECT_EQ(git(folder, {"remote"}), "");
}

}  // namespace
