// Development servers with real processes: real npm runs a small "dev" script made here, which
// serves on loopback. After every test no process of theirs may be left.
#include "publish/dev_servers.h"

#include <chrono>
#include <csignal>
#include <iostream>
#include <unistd.h>
#include <thread>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "support/control_server.h"
#include "support/http_client.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using test_support::control_server;
using test_support::http_post;
using test_support::write_text;

// A dev script that, after `delay_ms`, serves "<name>" on a free loopback port and prints the
// address as `announce` (a template with PORT in it); with `exit_at_once` it exits instead.
fs::path dev_project(const std::string& name, int delay_ms = 300, const std::string& announce = "  Local:   http://localhost:PORT/") {
  fs::path folder = control_server().data_dir / "projects" / name;
  write_text(folder / "package.json", R"({"scripts":{"dev":"node dev.js"}})");
  write_text(folder / "node_modules/.keep", "");  // installed already
  write_text(folder / "dev.js",
             "const http = require('http');\n"
             "if (require('fs').existsSync('exit')) process.exit(0);\n"
             "console.log('starting');\n"
             "setTimeout(() => {\n"
             "  const server = http.createServer((q, r) => r.end('" + name + "'));\n"
             "  server.listen(0, '127.0.0.1', () => console.log('" + announce + "'.replace('PORT', server.address().port)));\n"
             "}, " + std::to_string(delay_ms) + ");\n");
  return folder;
}

std::string body_at(const std::string& url) {
  auto port = std::stoi(url.substr(url.rfind(':') + 1));
  return test_support::http_get("/", port).body;
}

class DevServers : public testing::Test {
 protected:
  void TearDown() override {
    publish::stop_dev_servers();
    for (const auto& folder : folders_) EXPECT_TRUE(test_support::no_process_left_in(folder)) << folder;
  }
  fs::path made(fs::path folder) {
    folders_.push_back(folder);
    return folder;
  }
  std::vector<fs::path> folders_;
};

std::string preview(const std::string& project) {
  return json::parse(http_post("/api/preview", json({{"project", project}}).dump()).body).value("url", "");
}

TEST_F(DevServers, StartsOnceAndReusesTheRunningServer) {
  fs::path folder = made(dev_project("vite-app", 1500));
  // Started by a request: the server outlives the request's thread.
  std::string url = preview("vite-app");
  EXPECT_TRUE(url.starts_with("http://localhost:")) << url;
  EXPECT_TRUE(url.ends_with("/")) << url;
  EXPECT_EQ(body_at(url), "vite-app");

  // A second request gets the same server: nothing new is started.
  auto pids = test_support::processes_working_in(folder);
  EXPECT_EQ(preview("vite-app"), url);
  EXPECT_EQ(publish::ensure_dev_server("vite-app", folder), url);
  EXPECT_EQ(test_support::processes_working_in(folder), pids);
}

TEST_F(DevServers, ServerThatExitsAtOnceGivesThePagePreview) {
  fs::path folder = made(dev_project("quitter"));
  write_text(folder / "exit", "");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(preview("quitter"), "/preview/quitter/");
  // It does not wait out the 90 seconds for an address that cannot come.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST_F(DevServers, ServerAnnouncingOnlyHttpsIsStoppedWhenTheWaitEnds) {
  fs::path folder = made(dev_project("tls-only", 0, "  Local:   https://localhost:PORT/"));
  EXPECT_EQ(publish::ensure_dev_server("tls-only", folder, 3s), std::nullopt);
  EXPECT_TRUE(test_support::no_process_left_in(folder)) << "the silent server is killed with everything it started";
  std::lock_guard guard(publish::DEV_SERVERS.lock);
  EXPECT_TRUE(publish::DEV_SERVERS.servers.empty());
}

TEST_F(DevServers, StartingAnotherProjectStopsTheFirst) {
  fs::path first = made(dev_project("first-app"));
  fs::path second = made(dev_project("second-app"));
  auto first_url = publish::ensure_dev_server("first-app", first);
  ASSERT_TRUE(first_url);
  auto second_url = publish::ensure_dev_server("second-app", second);
  ASSERT_TRUE(second_url);
  EXPECT_TRUE(test_support::no_process_left_in(first));
  EXPECT_EQ(body_at(*second_url), "second-app");
  std::lock_guard guard(publish::DEV_SERVERS.lock);
  ASSERT_EQ(publish::DEV_SERVERS.servers.size(), 1u);
  EXPECT_EQ(publish::DEV_SERVERS.servers.begin()->first, "second-app");
}

TEST_F(DevServers, OverlappingStartsLeaveOneRegisteredServer) {
  fs::path a = made(dev_project("race-a", 800));
  fs::path b = made(dev_project("race-b", 800));
  std::optional<std::string> url_a;
  std::thread other([&] { url_a = publish::ensure_dev_server("race-a", a); });
  auto url_b = publish::ensure_dev_server("race-b", b);
  other.join();
  ASSERT_TRUE(url_a && url_b);
  std::lock_guard guard(publish::DEV_SERVERS.lock);
  ASSERT_EQ(publish::DEV_SERVERS.servers.size(), 1u);
  // Only the registered one still runs.
  fs::path stopped = publish::DEV_SERVERS.servers.begin()->first == "race-a" ? b : a;
  EXPECT_TRUE(test_support::no_process_left_in(stopped));
}

TEST_F(DevServers, RemovingTheDevScriptStopsTheServer) {
  fs::path folder = made(dev_project("dropped"));
  ASSERT_TRUE(publish::ensure_dev_server("dropped", folder));
  write_text(folder / "package.json", R"({"scripts":{"build":"node build.js"}})");
  EXPECT_EQ(preview("dropped"), "/preview/dropped/");
  EXPECT_TRUE(test_support::no_process_left_in(folder));
}

TEST_F(DevServers, RouteNeedsAProjectName) {
  control_server();
  for (std::string body : {"{}", "not json", R"({"project":""})", R"({"project":3})"}) {
    auto answer = http_post("/api/preview", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(json::parse(answer.body), json({{"error", "no project"}})) << body;
  }
  // A page project is previewed from its folder, under its slug.
  write_text(control_server().data_dir / "projects/my-page/index.html", "<p>page</p>");
  EXPECT_EQ(preview("My Page"), "/preview/my-page/");
}

// Run by the test below in a process of its own: starts a development server, says where, and
// waits to be killed.
TEST(DevServerProgram, DISABLED_StartsAServerAndWaits) {
  fs::path folder = dev_project("left-behind");
  auto url = publish::ensure_dev_server("left-behind", folder);
  ASSERT_TRUE(url);
  std::cout << "serving " << folder.string() << std::endl;
  std::this_thread::sleep_for(120s);
}

// The folder from the line "serving <folder>" of the program's output; none when it ends first.
std::optional<fs::path> folder_announced(int out) {
  const std::string prefix = "serving ";
  std::string said;
  char buffer[4096];
  while (true) {
    if (auto at = said.find(prefix); at != std::string::npos) {
      if (auto end = said.find('\n', at); end != std::string::npos) return said.substr(at + prefix.size(), end - at - prefix.size());
    }
    ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    said.append(buffer, static_cast<size_t>(n));
  }
}

TEST(DevServerProgram, NothingOutlivesAKilledProgram) {
  platform::Command program{.program = fs::read_symlink("/proc/self/exe").string(),
                            .args = {"--gtest_also_run_disabled_tests",
                                     "--gtest_filter=DevServerProgram.DISABLED_StartsAServerAndWaits"}};
  program.err = platform::Stream::discard;
  auto child = platform::spawn(program);
  ASSERT_TRUE(child) << child.error();
  auto folder = folder_announced(child->out);
  ASSERT_TRUE(folder) << "the program did not start its server";
  ASSERT_FALSE(test_support::processes_working_in(*folder).empty()) << "the server runs";
  ::kill(child->pid, SIGKILL);
  platform::wait_child(child->pid);
  ::close(child->out);
  EXPECT_TRUE(test_support::no_process_left_in(*folder));
}

TEST(ParseDevUrl, ReadsTheAnnouncedAddress) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  ➜  Local:   http://localhost:5173/", "http://localhost:5173/"},
      {"ready on http://0.0.0.0:3000", "http://localhost:3000/"},
      {"http://127.0.0.1:8080/app/", "http://127.0.0.1:8080/"},
      {"http://[::1]:4000/", "http://[::1]:4000/"},
      {"at http:// localhost:5173 /", "http://localhost:5173/"},
      {"at http://\u3000localhost:5173\u00a0/x", "http://localhost:5173/"},
      {"http://localhost:3000 is ready", std::nullopt},
      {"https://localhost:5173/", std::nullopt},
      {"http://localhost/", std::nullopt},
      {"http://localhost:/", std::nullopt},
      {"http://:80/", "http://:80/"},
      {"http://8080", "http://8080/"},
      {"no address here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(publish::parse_dev_url(line), expected) << line;
}

// What the output watcher makes of a server's output, written into a pipe in pieces and then
// closed: the address it sends, if any. The watcher reads to the end of the output.
std::optional<std::string> watched(const std::vector<std::string>& pieces) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread server([&] {
    for (const auto& piece : pieces) platform::write_all(fds[1], piece);
    ::close(fds[1]);
  });
  auto channel = std::make_shared<publish::UrlChannel>();
  publish::dev_url_watcher(fds[0], channel);
  server.join();
  return channel->receive_for(0ms);
}

TEST(DevUrlWatcher, FindsTheAddressWhateverTheLinesAroundIt) {
  const std::string noise(1 << 20, 'x');  // a MiB without a line feed
  const std::vector<std::string> endless(64, noise);
  std::vector<std::string> after_address = {"  Local:   http://localhost:5173/\n"};
  after_address.insert(after_address.end(), endless.begin(), endless.end());
  std::vector<std::string> after_noise = endless;
  after_noise.push_back("\nready on http://0.0.0.0:3000\n");
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::optional<std::string> url;
  } cases[] = {
      {"the address, then 64 MiB without a line feed", after_address, "http://localhost:5173/"},
      {"64 MiB without a line feed, then the address", after_noise, "http://localhost:3000/"},
      {"the address at the start of a line too long to hold",
       {"http://localhost:4000/" + std::string(20000, 'x') + "\nno address\n"}, std::nullopt},
      {"the address on the last line, without a line feed", {"starting\nhttp://127.0.0.1:8080/"},
       "http://127.0.0.1:8080/"},
  };
  for (const auto& c : cases) EXPECT_EQ(watched(c.pieces), c.url) << c.name;
}

TEST(UrlChannel, EndsTheWaitWhenTheSenderCloses) {
  auto channel = std::make_shared<publish::UrlChannel>();
  std::thread sender([channel] { channel->close(); });
  EXPECT_EQ(channel->receive_for(60s), std::nullopt);
  sender.join();
  publish::UrlChannel sent;
  sent.send("http://localhost:1/");
  sent.send("http://localhost:2/");
  EXPECT_EQ(sent.receive_for(0ms), "http://localhost:1/");
}

}  // namespace
