#include "lib/engine.h"

#include <gtest/gtest.h>
#include <csignal>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "lib/engine_config.h"
#include "lib/locations.h"
#include "platform/files.h"
#include "platform/http/http_server.h"
#include "publish/response.h"
#include "support/desktop.h"
#include "support/fake_account_service.h"
#include "support/fake_chat_service.h"
#include "support/opener_stand_in.h"
#include "support/proxy_stand_in.h"
#include "support/real_engine.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::call_engine;
using test_support::engine_answers;
using test_support::FakeChatService;
using test_support::REAL_ENGINE;
using test_support::TempDir;
using test_support::write_text;

namespace {

// Live (not yet reaped or zombie) processes of a process group.
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0, pgid = 0;
    rest >> state >> parent >> pgid;
    if (pgid == group && state != 'Z') members.push_back(std::stoi(name));
  }
  return members;
}

// True when the process shares this test's network namespace (every test has its own).
bool in_our_network(const fs::path& proc_entry) {
  std::error_code ec;
  return fs::read_symlink(proc_entry / "ns/net", ec) == fs::read_symlink("/proc/self/ns/net", ec);
}

// Processes of this test's network namespace that serve the engine's port.
std::vector<pid_t> engine_servers() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])) || !in_our_network(entry.path())) continue;
    std::string cmdline = platform::read_file(entry.path() / "cmdline").value_or("");
    if (cmdline.find("serve") != std::string::npos && cmdline.find("4271") != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// True when `ancestor` is `pid` or one of its parents.
bool descends_from(pid_t pid, pid_t ancestor);

// Engine servers of this test that do not run below `engine`.
std::vector<pid_t> servers_not_below(pid_t engine) {
  std::vector<pid_t> strays;
  for (pid_t server : engine_servers()) {
    if (!descends_from(server, engine)) strays.push_back(server);
  }
  return strays;
}

// True when `ancestor` is `pid` or one of its parents.
bool descends_from(pid_t pid, pid_t ancestor) {
  while (pid > 1) {
    if (pid == ancestor) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    rest >> state >> pid;
  }
  return false;
}

bool group_gone(pid_t group, std::chrono::milliseconds within = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!live_members(group).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A killed engine lets go of its port once its sandbox has been torn down and all of its
// threads have ended, a moment after the signal.
bool port_closed() {
  for (int i = 0; i < 100; ++i) {
    if (!wait_for_port("127.0.0.1", ENGINE_PORT, 1)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The HTTP status of GET /session on the engine.
std::string engine_status(const std::optional<std::string>& password) {
  return call_engine({"--max-time", "3", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:4271/session"},
                     password);
}

// The engine's event stream for a folder, read by curl until `last` accepts an event or the
// time runs out: every "data:" event in order.
std::vector<json> engine_events(const std::string& folder, const std::string& password,
                                const std::function<bool(const json&)>& last) {
  platform::Command curl{.program = "curl",
                         .args = {"-sN", "-K", "-", "--max-time", "120",
                                  "http://127.0.0.1:4271/event?directory=" + publish::urlencode(folder)}};
  curl.inputs.emplace_back(0, "user = \"opencode:" + password + "\"\n");
  curl.err = platform::Stream::discard;
  auto child = platform::spawn(curl);
  if (!child) return {};
  std::vector<json> events;
  std::string pending;
  char buffer[8192];
  bool done = false;
  while (!done) {
    ssize_t n = ::read(child->out, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; !done && (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::string line = pending.substr(0, end);
      if (!line.starts_with("data:")) continue;
      events.push_back(json::parse(line.substr(5), nullptr, false));
      done = last(events.back());
    }
  }
  kill_child_group(*child);
  ::close(child->out);
  return events;
}

// Sends the engine's requests for outside sites to the stand-in. npm's then travel as plain
// http, so the stand-in sees which package each asks for.
void route_outside_requests_to(const test_support::ProxyStandIn& proxy) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    setenv(name, proxy.url().c_str(), 1);
  }
  for (const char* name : {"NO_PROXY", "no_proxy"}) setenv(name, "127.0.0.1,localhost", 1);
  setenv("npm_config_registry", "http://registry.npmjs.org/", 1);
}

// What may reach the stand-in is the engine installing its plugin package into its
// configuration folder (no setting of this engine turns that off); an update check would ask
// for "opencode-ai", a catalogue download for models.opencode.ai.
void expect_only_the_plugin_lookup(const test_support::ProxyStandIn& proxy) {
  for (const auto& request : proxy.requests()) {
    EXPECT_EQ(request, "GET http://registry.npmjs.org/@opencode-ai%2fplugin HTTP/1.1");
  }
}

pid_t stored_pid(Engine& engine) {
  std::lock_guard lock(engine.lock);
  return engine.child ? engine.child->pid : -1;
}

class EngineLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"SORVANEL_NO_SANDBOX", "SCALEWAY_API_KEY", "SCALEWAY_SECRET_KEY", "SORVANEL_GATEWAY",
                             "SORVANEL_GATEWAY_URL", "OPENCODE_BIN"}) {
      unsetenv(name);
    }
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    app.manage(engine);
    app.manage(std::make_shared<Kernel>());
    fs::create_directories(config_dir);
    fs::create_directories(engine_data_dir);
    // A recording stand-in for the system's kill, first on PATH; it passes only the safe form
    // ("-9 -- -PID") on, since Debian's kill reads "-9 -PID" as a kill of every process.
    write_text(tools / "kill",
               "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/kill.log\"\n[ \"$2\" = \"--\" ] || exit 1\n"
               "exec /usr/bin/kill \"$@\"\n");
    fs::permissions(tools / "kill", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    setenv("PATH", (tools.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  // Whatever engine of this test a failure left running is killed: it would hold the test's
  // output open and keep the test from ending.
  void TearDown() override {
    stop_engine(*engine);
    std::string ours = "XDG_CONFIG_HOME=" + config_dir.string();
    for (pid_t server : engine_servers()) {
      auto environment = platform::read_file("/proc/" + std::to_string(server) + "/environ").value_or("");
      if (('\0' + environment).contains('\0' + ours + '\0')) ::kill(server, SIGKILL);
    }
  }

  std::string kill_log() { return platform::read_file(tools / "kill.log").value_or(""); }

  TempDir tmp;
  TempDir shared{test_support::SHARED_TEMP};
  fs::path home = tmp / "home";
  fs::path tools = shared / "tools";  // the program does not look up programs in /tmp
  fs::path data = home / ".config" / "nl.sorvanel.app";
  fs::path config_dir = data / "engine-config";
  fs::path engine_data_dir = data / "engine-data";
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  platform::AppHandle app;
};

TEST_F(EngineLifecycle, ExecutableSearchOrder) {
  TempDir dir;
  fs::path system = tmp / "system";
  std::string system_engine = (system / "opencode").string();
  const char* locations[] = {system_engine.c_str()};

  EXPECT_EQ(find_engine(dir.path(), locations), "opencode");
  fs::create_directories(system / "opencode");  // a folder counts as existing
  EXPECT_EQ(find_engine(dir.path(), locations), system_engine);
  fs::create_directories(dir / "opencode");  // beside the program only a regular file counts
  write_text(dir / "opencode-x86_64-apple-darwin", "");
  EXPECT_EQ(find_engine(dir.path(), locations), (dir / "opencode-x86_64-apple-darwin").string());
  setenv("OPENCODE_BIN", "", 1);
  EXPECT_EQ(find_engine(dir.path(), locations), (dir / "opencode-x86_64-apple-darwin").string());
  setenv("OPENCODE_BIN", "/nowhere/opencode", 1);
  EXPECT_EQ(find_engine(dir.path(), locations), "/nowhere/opencode");
}

TEST_F(EngineLifecycle, AMissingEngineIsLoggedAndNothingIsStored) {
  setenv("OPENCODE_BIN", "/nowhere/opencode", 1);
  testing::internal::CaptureStderr();
  spawn_engine(app, config_dir, engine_data_dir, data);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[sorvanel] failed to start engine (/nowhere/opencode): No such file or directory\n");
  EXPECT_EQ(stored_pid(*engine), -1);
  EXPECT_TRUE(fs::is_directory(data / "projects"));
}

// The agent may leave links in its own places that lead to the user's own engine files and tool
// settings. A start (the program's own, with an engine that cannot run here) replaces each by a
// real folder or file and leaves the user's files as they were.
TEST_F(EngineLifecycle, AStartReplacesLinksTheAgentLeftInItsPlaces) {
  setenv("OPENCODE_BIN", "/nowhere/opencode", 1);
  struct UserFile {
    fs::path path;
    const char* text;
  } user_files[] = {{home / ".config/opencode/opencode.json", "user config"},
                    {home / ".local/share/opencode/auth.json", "user auth"},
                    {home / ".npmrc", "user npmrc"},
                    {home / ".cache/kept", "user cache"}};
  for (const auto& file : user_files) write_text(file.path, file.text);
  struct Link {
    fs::path at;
    fs::path target;
  } links[] = {{config_dir / "opencode", home / ".config/opencode"},
               {engine_data_dir / "opencode", home / ".local/share/opencode"},
               {data / "sandbox/npmrc", home / ".npmrc"},
               {data / "sandbox/cache", home / ".cache"}};
  for (const auto& link : links) {
    fs::create_directories(link.at.parent_path());
    fs::create_symlink(link.target, link.at);
  }
  testing::internal::CaptureStderr();
  (void)start_engine(app, data, config_dir, engine_data_dir);
  (void)testing::internal::GetCapturedStderr();

  for (const auto& file : user_files) EXPECT_EQ(platform::read_file(file.path).value_or(""), file.text) << file.path;
  EXPECT_EQ(std::distance(fs::directory_iterator(home / ".config/opencode"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(home / ".local/share/opencode"), fs::directory_iterator()), 1);
  for (const auto& link : links) EXPECT_FALSE(fs::is_symlink(link.at)) << link.at;
  EXPECT_TRUE(platform::read_file(config_dir / "opencode/opencode.json").value_or("").starts_with("{"));
  EXPECT_EQ(platform::read_file(engine_data_dir / "opencode/auth.json").value_or(""),
            "{\n  \"sorvanel\": {\n    \"key\": \"\",\n    \"type\": \"api\"\n  }\n}");
  EXPECT_EQ(platform::read_file(data / "sandbox/npmrc").value_or("<none>"), "");
  EXPECT_TRUE(fs::is_directory(data / "sandbox/cache"));
}

TEST_F(EngineLifecycle, StopRunsTheKillOnlyWhenAnEngineIsStored) {
  stop_engine(*engine);
  EXPECT_EQ(kill_log(), "");
  // An engine that ends by itself stays stored until the stop, which still sends the kill.
  setenv("OPENCODE_BIN", "/bin/true", 1);
  spawn_engine(app, config_dir, engine_data_dir, data);
  pid_t pid = stored_pid(*engine);
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(200ms);
  stop_engine(*engine);
  EXPECT_EQ(kill_log(), "-9 -- -" + std::to_string(pid) + "\n");
  EXPECT_EQ(stored_pid(*engine), -1);
}

TEST_F(EngineLifecycle, WaitForPort) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_port("127.0.0.1", 4271, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_FALSE(wait_for_port("127.0.0.1", 4271, 2));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);  // the pause follows every failed try

  auto server = platform::http::Server::create("127.0.0.1", 0);
  ASSERT_TRUE(server);
  EXPECT_TRUE(wait_for_port("127.0.0.1", static_cast<uint16_t>((*server)->port()), 1));
  EXPECT_TRUE(wait_for_port("localhost", static_cast<uint16_t>((*server)->port()), 1));
}

// The real engine, confined, started, restarted by a finished sign-in and stopped.
TEST_F(EngineLifecycle, RealEngineStartsConfinedAndFollowsASignIn) {
  ASSERT_TRUE(fs::exists(REAL_ENGINE)) << "the engine is not installed: run scripts/setup.d/engine.sh";
  setenv("OPENCODE_BIN", test_support::installed_engine().c_str(), 1);
  setenv("SORVANEL_GATEWAY_URL", "http://127.0.0.1:9", 1);
  ASSERT_EQ(lib::data_directory(), data);
  reseed_engine(data, config_dir, engine_data_dir);
  spawn_engine(app, config_dir, engine_data_dir, data);
  pid_t first = stored_pid(*engine);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_for_port("127.0.0.1", ENGINE_PORT, 100));
  auto password = engine_password(app);
  ASSERT_TRUE(password);
  EXPECT_EQ(password->size(), 64u);
  ASSERT_TRUE(engine_answers(password));
  EXPECT_EQ(engine_status(std::nullopt), "401");
  EXPECT_EQ(engine_status(std::string("wrong")), "401");
  EXPECT_EQ(engine_status(password), "200");

  // Confined: the engine serves from a mount namespace of its own, below the stored child.
  std::error_code ec;
  auto own = fs::read_symlink("/proc/self/ns/mnt", ec);
  int confined = 0;
  for (pid_t server : engine_servers()) {
    EXPECT_TRUE(descends_from(server, first)) << server;
    if (server == first) continue;  // the launcher, whose command line names the engine's
    EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(server) + "/ns/mnt", ec), own) << server;
    ++confined;
  }
  EXPECT_GT(confined, 0);

  // A finished sign-in restarts the engine with the files of mode "session".
  test_support::OpenerStandIn opener;
  test_support::FakeAccountService service;
  service.set_device_answer(R"({"verification_uri":"https://a.example/","user_code":"U","device_code":"d","interval":0})");
  service.set_token_answers({R"({"access_token":"tok-after-sign-in","email":"ada@example.eu"})"});
  auth::Pacing quick{.now = [] { return std::chrono::steady_clock::now(); }, .sleep = [](std::chrono::seconds) {}};
  auth::begin_signin(app, data, quick);

  auto deadline = std::chrono::steady_clock::now() + 30s;
  pid_t second = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    second = stored_pid(*engine);
    if (second > 0 && second != first) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(second, 0);
  ASSERT_NE(second, first);
  ASSERT_TRUE(wait_for_port("127.0.0.1", ENGINE_PORT, 100));
  EXPECT_TRUE(engine_answers(engine_password(app)));
  EXPECT_EQ(engine_status(password), "401");  // the old password died with the old engine
  EXPECT_TRUE(group_gone(first));
  EXPECT_EQ(*platform::read_file(engine_data_dir / "opencode/auth.json"),
            "{\n  \"sorvanel\": {\n    \"key\": \"tok-after-sign-in\",\n    \"type\": \"api\"\n  }\n}");
  auto config = *platform::read_file(config_dir / "opencode/opencode.json");
  EXPECT_NE(config.find("\"baseURL\": \"http://127.0.0.1:9/v1\""), std::string::npos);
  EXPECT_EQ(cred_mode(data), "session");

  stop_engine(*engine);
  EXPECT_EQ(stored_pid(*engine), -1);
  EXPECT_FALSE(engine_password(app));
  EXPECT_TRUE(group_gone(second));
  EXPECT_TRUE(port_closed());
  EXPECT_TRUE(engine_servers().empty());
}

TEST_F(EngineLifecycle, OverlappingRestartsLeaveOneEngineWithTheLastFiles) {
  ASSERT_TRUE(fs::exists(REAL_ENGINE)) << "the engine is not installed: run scripts/setup.d/engine.sh";
  setenv("OPENCODE_BIN", test_support::installed_engine().c_str(), 1);
  // A restart while nothing runs stops nothing and starts an engine.
  restart_engine_thread(app);
  pid_t first = stored_pid(*engine);
  ASSERT_GT(first, 0);

  setenv("SCALEWAY_API_KEY", "dev-key", 1);
  std::thread one([&] { restart_engine_thread(app); });
  std::thread two([&] { restart_engine_thread(app); });
  one.join();
  two.join();
  pid_t last = stored_pid(*engine);
  ASSERT_GT(last, 0);
  ASSERT_TRUE(wait_for_port("127.0.0.1", ENGINE_PORT, 100));
  EXPECT_TRUE(engine_answers(engine_password(app)));
  EXPECT_TRUE(group_gone(first));
  EXPECT_EQ(*platform::read_file(engine_data_dir / "opencode/auth.json"),
            "{\n  \"sorvanel\": {\n    \"key\": \"dev-key\",\n    \"type\": \"api\"\n  }\n}");
  // Every engine but the stored one ends (a killed one may take a moment): every engine server
  // left runs below it.
  std::vector<pid_t> strays;
  EXPECT_TRUE(test_support::wait_until([&] { return (strays = servers_not_below(last)).empty(); }, 10s))
      << testing::PrintToString(strays);
  stop_engine(*engine);
  EXPECT_TRUE(group_gone(last));
}

// Offline, the engine must neither fetch its model catalogue nor look for a newer version of
// itself: the program pins it and supplies its provider. Every outside request it makes goes to
// a loopback proxy stand-in that records it; the same engine started without the program's
// settings asks for its catalogue there, which shows that the stand-in sees such a request.
TEST_F(EngineLifecycle, RealEngineReachesNoOutsideSiteAtStart) {
  ASSERT_TRUE(fs::exists(REAL_ENGINE)) << "the engine is not installed: run scripts/setup.d/engine.sh";
  setenv("OPENCODE_BIN", test_support::installed_engine().c_str(), 1);
  setenv("SORVANEL_GATEWAY_URL", "http://127.0.0.1:9", 1);
  test_support::ProxyStandIn proxy;
  route_outside_requests_to(proxy);
  ASSERT_EQ(lib::data_directory(), data);
  reseed_engine(data, config_dir, engine_data_dir);
  fs::create_directories(data / "projects");
  auto asked_for_catalogue = [&] {
    return std::ranges::any_of(proxy.requests(),
                               [](const std::string& line) { return line.contains("models.opencode.ai"); });
  };

  // Before: the engine started plainly, without the program's settings. Once it lists its
  // providers, its catalogue has been fetched or given up on.
  platform::Command plain{.program = REAL_ENGINE, .args = {"serve", "--port", "4271", "--hostname", "127.0.0.1"}};
  plain.cwd = data / "projects";
  plain.env = {{"XDG_CONFIG_HOME", config_dir.string()}, {"XDG_DATA_HOME", engine_data_dir.string()}};
  plain.out = platform::Stream::discard;
  plain.err = platform::Stream::discard;
  plain.own_process_group = true;
  auto unconfigured = platform::spawn(plain);
  ASSERT_TRUE(unconfigured) << unconfigured.error();
  ASSERT_TRUE(wait_for_port("127.0.0.1", ENGINE_PORT, 100));
  ASSERT_TRUE(engine_answers(std::nullopt));
  auto listed = call_engine({"--max-time", "30", "http://127.0.0.1:4271/config/providers"}, std::nullopt);
  EXPECT_NE(listed.find("\"sorvanel\""), std::string::npos) << listed.substr(0, 300);
  EXPECT_TRUE(asked_for_catalogue()) << "the stand-in saw no catalogue request from the plain engine";
  kill_child_group(*unconfigured);
  ASSERT_TRUE(group_gone(unconfigured->pid));

  // As the program starts it: our provider and its models are there without the catalogue.
  proxy.clear();
  restart_engine_thread(app);
  ASSERT_TRUE(wait_for_port("127.0.0.1", ENGINE_PORT, 100));
  auto password = engine_password(app);
  ASSERT_TRUE(engine_answers(password));
  auto providers = call_engine({"--max-time", "30", "http://127.0.0.1:4271/config/providers"}, password);
  EXPECT_NE(providers.find("\"sorvanel\""), std::string::npos) << providers.substr(0, 300);
  EXPECT_NE(providers.find("\"glm-5.2\""), std::string::npos);
  std::this_thread::sleep_for(3s);  // room for a late request
  EXPECT_FALSE(asked_for_catalogue());
  expect_only_the_plugin_lookup(proxy);
}

// The engine as the program starts it (confined, with its password and the program's own
// configuration) holds a whole conversation offline when its provider's address points at a
// loopback model service: the session's folder stream carries the reply as deltas and ends with
// session.idle, and the agent's tools work, file search included, without reaching any outside
// site (the engine takes ripgrep from the system; without it, it would download one).
TEST_F(EngineLifecycle, RealEngineHoldsAConversationOffline) {
  FakeChatService model;
  // The engine asks for a title and for the reply, in no fixed order: the title request says
  // so in its system text; the reply first searches the folder, then speaks.
  model.respond_with([](const test_support::SeenRequest& request) {
    if (request.body.contains("title generator")) return FakeChatService::spoken({"Greeting"});
    if (!request.body.contains("\"role\":\"tool\"")) return FakeChatService::tool_call("glob", {{"pattern", "**/*"}});
    return FakeChatService::spoken({"Hello", " from", " the model."});
  });
  test_support::ProxyStandIn proxy;
  route_outside_requests_to(proxy);
  ASSERT_EQ(test_support::start_real_engine(app, data, model.base_url() + "/v1", "provider-key"), "");
  auto password = engine_password(app);

  fs::path folder = data / "projects" / "hello";
  fs::create_directories(folder);
  write_text(folder / "index.html", "<h1>hi</h1>\n");
  std::string directory = "?directory=" + publish::urlencode(folder.string());
  auto created = json::parse(call_engine({"--max-time", "60", "-X", "POST", "http://127.0.0.1:4271/session" + directory,
                                          "-H", "content-type: application/json", "-d", "{}"},
                                         password),
                             nullptr, false);
  ASSERT_TRUE(created.is_object() && created["id"].is_string()) << created.dump();
  std::string session = created["id"];

  std::thread prompt([&] {
    std::this_thread::sleep_for(500ms);  // lets the stream open first; the reply comes later still
    json body = {{"model", {{"modelID", "glm-5.2"}, {"providerID", "sorvanel"}}},
                 {"parts", {{{"text", "Say hello"}, {"type", "text"}}}}};
    call_engine({"--max-time", "120", "-X", "POST", "http://127.0.0.1:4271/session/" + session + "/message", "-H",
                 "content-type: application/json", "-d", body.dump()},
                password);
  });
  auto of_session = [&](const json& event) {
    return event.is_object() && event.value("properties", json::object()).value("sessionID", "") == session;
  };
  auto events = engine_events(folder.string(), *password, [&](const json& event) {
    return of_session(event) && event["type"] == "session.idle";
  });
  prompt.join();

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "session.idle") << "no session.idle in " << events.size() << " events";
  std::string reply;
  std::string glob_status;
  for (const auto& event : events) {
    if (!of_session(event)) continue;
    const json& properties = event["properties"];
    if (event["type"] == "message.part.delta" && properties["field"] == "text") reply += properties["delta"];
    if (event["type"] == "message.part.updated" && properties["part"]["type"] == "tool") {
      glob_status = properties["part"]["state"]["status"];
    }
  }
  EXPECT_EQ(reply, "Hello from the model.");
  EXPECT_EQ(glob_status, "completed");

  auto requests = model.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.authorization, "Bearer provider-key");
  }
  EXPECT_TRUE(std::ranges::any_of(requests, [](const auto& request) {
    return request.body.contains("Say hello") && request.body.contains("\"model\":\"glm-5.2\"");
  }));
  expect_only_the_plugin_lookup(proxy);
}

}  // namespace
