// The snapshot's GitLab path against a loopback HTTPS stand-in of GitLab with a real git push.
#include "publish/snapshot.h"

#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command_spy.h"
#include "support/control_server.h"
#include "support/fake_gitlab.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/proxy_stand_in.h"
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

// How often the text occurs in the other.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class SnapshotGitLab : public ::testing::Test {
 protected:
  test_support::FakeGitLab fake;
  fs::path repositories = fake.repositories();
  std::string host = fake.host;
  // The temporary folder of the control server's children while the test runs: the pushes'
  // own git directories go there and must be gone after each snapshot.
  test_support::TempDir scratch;
  std::string old_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";

  void SetUp() override {
    control_server();
    ASSERT_FALSE(host.empty()) << fake.error;
    link(host, TOKEN);
    setenv("TMPDIR", scratch.path().c_str(), 1);
  }

  void TearDown() override {
    if (old_tmpdir.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir.c_str(), 1);
    }
  }

  // The pushes' git directories left in the temporary folder, one a line.
  std::string scratch_left() const {
    std::string names;
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("sorvanel-push-")) names += name + "\n";
    }
    return names;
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
  // As "push -u" would: the branch follows the one it was pushed to.
  EXPECT_EQ(git(folder, {"rev-parse", "--abbrev-ref", "@{upstream}"}),
            "origin/" + git(folder, {"symbolic-ref", "--short", "HEAD"}));
  EXPECT_EQ(scratch_left(), "");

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
  EXPECT_EQ(scratch_left(), "");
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

// What the agent can write, and where: the project's repository, the global configuration of
// confined git, files beside them. Programs it names record that they ran, with their
// environment, in a marker file.
struct Agent {
  fs::path folder;        // the project
  fs::path data;          // DATA_DIR
  std::string host;       // the link's host
  std::string listener;   // "127.0.0.1:<port>" of a loopback listener that records connections
  std::function<void(const std::vector<std::string>&)> config;  // git config in the project

  fs::path marker(const std::string& name) const { return data / "markers" / name; }
  // An executable that writes its arguments, environment and input to its marker.
  std::string program(const std::string& name) const {
    fs::path path = data / "agent-tools" / name;
    write_text(path, "#!/bin/sh\n{ echo \"$@\"; env; cat; } > '" + marker(name).string() + "'\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  void global_config(const std::string& text) const { write_text(data / "sandbox" / "gitconfig", text); }
};

struct Hostile {
  const char* what;
  std::function<void(const Agent&)> write;
};

const Hostile HOSTILE[] = {
    {"a proxy that sees the traffic, without certificate checks",
     [](const Agent& a) {
       a.config({"http.proxy", "http://" + a.listener});
       a.config({"http.sslVerify", "false"});
     }},
    {"a proxy in the global configuration of confined git",
     [](const Agent& a) { a.global_config("[http]\n\tproxy = http://" + a.listener + "\n\tsslVerify = false\n"); }},
    {"an extra header that replaces the credential",
     [](const Agent& a) { a.config({"http.extraHeader", "Authorization: Basic YWdlbnQ6YWdlbnQ="}); }},
    {"the link's address rewritten to another host",
     [](const Agent& a) { a.config({"url.https://" + a.listener + "/.insteadOf", "https://" + a.host + "/"}); }},
    {"the push address rewritten in the global configuration",
     [](const Agent& a) {
       a.global_config("[url \"https://" + a.listener + "/\"]\n\tpushInsteadOf = https://" + a.host + "/\n");
     }},
    {"a push address of origin on another host",
     [](const Agent& a) { a.config({"remote.origin.pushurl", "https://" + a.listener + "/tester/taken.git"}); }},
    {"credential helpers and a password program",
     [](const Agent& a) {
       a.config({"credential.https://" + a.host + ".helper", a.program("host-helper")});
       a.config({"credential.helper", a.program("helper")});
       a.config({"credential.useHttpPath", "true"});
       a.config({"core.askPass", a.program("askpass")});
     }},
    {"an included file with a proxy and a rewrite",
     [](const Agent& a) {
       write_text(a.data / "agent.cfg", "[http]\n\tproxy = http://" + a.listener + "\n[url \"https://" + a.listener +
                                            "/\"]\n\tinsteadOf = https://" + a.host + "/\n");
       a.config({"include.path", (a.data / "agent.cfg").string()});
     }},
    {"hooks in the repository and in a hooks folder of its own",
     [](const Agent& a) {
       for (const fs::path& hooks : {a.folder / ".git/hooks", a.data / "agent-hooks"}) {
         write_text(hooks / "pre-push", read_text(a.program("pre-push")));
         fs::permissions(hooks / "pre-push", fs::perms::owner_all);
       }
       a.config({"core.hooksPath", (a.data / "agent-hooks").string()});
     }},
    {"ssh to another host with a command of its own",
     [](const Agent& a) {
       a.config({"url.ssh://git@" + a.listener + "/.pushInsteadOf", "https://" + a.host + "/"});
       a.config({"core.sshCommand", a.program("ssh")});
     }},
    {"push refspecs that send other branches",
     [](const Agent& a) {
       a.config({"remote.origin.push", "+HEAD:refs/heads/agent"});
       a.config({"remote.origin.mirror", "true"});
     }},
    {"alternates that lead to a folder outside the project",
     [](const Agent& a) {
       fs::create_directories(a.data / "elsewhere" / "objects");
       std::ofstream(a.folder / ".git/objects/info/alternates", std::ios::app) << (a.data / "elsewhere/objects").string()
                                                                                << "\n";
     }},
};

// Whatever the agent wrote into the repository or the global configuration of confined git, the
// push lands on GitLab with the token, on the project's branch, and nothing the agent named runs
// or hears from it.
TEST_F(SnapshotGitLab, AgentSettingsNeitherRedirectNorHearTheTokenPush) {
  fs::path data = control_server().data_dir;
  test_support::ProxyStandIn listener;
  std::string listening = listener.url().substr(std::string("http://").size());
  for (size_t index = 0; index < std::size(HOSTILE); ++index) {
    const Hostile& hostile = HOSTILE[index];
    SCOPED_TRACE(hostile.what);
    std::string name = "hostile-" + std::to_string(index);
    listener.clear();
    fs::remove_all(data / "markers");
    fs::path folder = data / "projects" / name;
    fs::path remote = repositories / ("tester/" + name + ".git");
    git(repositories, {"init", "-q", "--bare", remote.string()});
    write_text(folder / "index.html", "<p>first</p>");
    git(folder, {"init", "-q", "-b", "pages"});
    git(folder, {"remote", "add", "origin", "https://" + host + "/tester/" + name + ".git"});
    // As the first snapshot's push leaves it: the branch follows the one on GitLab.
    git(folder, {"config", "branch.pages.remote", "origin"});
    git(folder, {"config", "branch.pages.merge", "refs/heads/pages"});

    Agent agent{folder, data, host, listening,
                [&](const std::vector<std::string>& setting) { git(folder, {"config", "--add", setting[0], setting[1]}); }};
    hostile.write(agent);
    EXPECT_EQ(snapshot(folder), R"({"status":"saved"})");
    agent.global_config("");

    EXPECT_EQ(git(remote, {"rev-parse", "refs/heads/pages"}), git(folder, {"rev-parse", "HEAD"}));
    EXPECT_EQ(git(remote, {"for-each-ref", "--format=%(refname)"}), "refs/heads/pages\n");
    std::string calls = fake.log();
    EXPECT_EQ(occurrences(calls, "git POST /tester/" + name + ".git/git-receive-pack user=oauth2 password=" +
                                     std::string(TOKEN) + "\n"),
              1u)
        << calls;
    EXPECT_EQ(occurrences(calls, "/tester/" + name + ".git/git-receive-pack user=agent"), 0u) << calls;
    EXPECT_TRUE(listener.requests().empty()) << listener.requests().front();
    std::error_code ec;
    EXPECT_FALSE(fs::exists(data / "markers", ec)) << fs::directory_iterator(data / "markers")->path();
    EXPECT_EQ(scratch_left(), "");
  }
  std::vector<std::string> holding;
  for (const auto& file : files_holding(data, TOKEN)) {
    if (fs::path(file).filename() != "gitlab.json") holding.push_back(file);
  }
  EXPECT_TRUE(holding.empty()) << holding.front();
}

// An "origin" that is not exactly an HTTPS address of the link's host with a plain path gets
// the project's own push without any credential; the snapshot is saved all the same.
TEST_F(SnapshotGitLab, RemoteThatIsNotAPlainAddressOfTheLinkedHostGetsNoToken) {
  fs::path data = control_server().data_dir;
  const std::string remotes[] = {
      "https://" + host + "/tester/odd",          "https://oauth2@" + host + "/tester/odd.git",
      "https://" + host + "/tester/../odd.git",   "https://" + host + "/tester/odd.git?x=1",
      "https://" + host + "/odd.git",             "http://" + host + "/tester/odd.git",
      "https://" + host + "//tester/odd.git",     "https://localhost:" + host.substr(host.find(':') + 1) + "/tester/odd.git",
  };
  for (size_t index = 0; index < std::size(remotes); ++index) {
    SCOPED_TRACE(remotes[index]);
    fs::path folder = data / "projects" / ("elsewhere-" + std::to_string(index));
    write_text(folder / "index.html", "<p>one</p>");
    git(folder, {"init", "-q"});
    git(folder, {"remote", "add", "origin", remotes[index]});
    git(folder, {"config", "push.default", "current"});  // the project's own push needs no upstream
    EXPECT_EQ(snapshot(folder), R"({"status":"saved"})");
    EXPECT_EQ(fake.log().find("password=" + std::string(TOKEN)), std::string::npos) << fake.log();
    EXPECT_EQ(scratch_left(), "");
  }
  // The plain push did run: GitLab was asked, without credentials, for the addresses it serves.
  EXPECT_NE(fake.log().find("/tester/odd/info/refs?service=git-receive-pack without credentials"), std::string::npos)
      << fake.log();
}

}  // namespace
