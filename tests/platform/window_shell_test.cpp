// The window shell in this process, on an Xvfb display of the test's own: what the navigation
// handler is asked (a server redirect, a script-made navigation), the embedded files served by
// the asset scheme, and the handle's requests from another thread.
#include "platform/window_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <zlib.h>

#include "platform/http_server.h"
#include "support/desktop.h"

using namespace std::chrono_literals;

namespace {

// Navigations the handler was asked about; it allows loopback addresses and the asset scheme.
struct Asked {
  std::mutex mutex;
  std::vector<std::string> urls;
  bool seen(const std::string& url) {
    std::lock_guard lock(mutex);
    return std::ranges::find(urls, url) != urls.end();
  }
};

platform::AppContext small_context() {
  platform::AppContext context;
  context.config.product_name = "Sorvanel";
  context.config.identifier = "nl.sorvanel.app";
  std::string page = "<!doctype html><p id='status'>embedded</p>";
  platform::EmbeddedAsset asset{.path = "/index.html", .mime = "text/html", .size = page.size()};
  // Stored deflate-compressed, as the build step stores them.
  uLongf size = compressBound(page.size());
  asset.compressed.resize(size);
  compress2(asset.compressed.data(), &size, reinterpret_cast<const Bytef*>(page.data()), page.size(), 9);
  asset.compressed.resize(size);
  context.assets.push_back(asset);
  return context;
}

// Runs the shell with one window on `url` while `drive` works from another thread, then
// closes the window by SIGTERM, as a terminal's Ctrl-C would.
void run_shell(const std::string& url, Asked& asked, const std::function<void(platform::AppHandle)>& drive,
               std::vector<std::string>* window_events = nullptr) {
  platform::AppBuilder builder;
  builder.setup([&](platform::AppHandle& app) -> std::expected<void, std::string> {
    auto made = app.create_window({.label = "main", .url = url, .title = "test", .width = 400, .height = 300,
                                   .on_navigation = [&asked](const std::string& to) {
                                     std::lock_guard lock(asked.mutex);
                                     asked.urls.push_back(to);
                                     return to.starts_with("http://127.0.0.1") || to.starts_with("sorvanel:");
                                   }});
    if (!made) return made;
    std::thread([app, &drive] {
      drive(app);
      kill(getpid(), SIGTERM);
    }).detach();
    return {};
  });
  builder.on_window_event([window_events](platform::AppHandle&, const std::string& label, platform::WindowEvent) {
    if (window_events) window_events->push_back(label);
  });
  auto app = builder.build(small_context());
  ASSERT_TRUE(app.has_value()) << app.error();
  bool exited = false;
  app->run([&](platform::AppHandle&, platform::RunEvent event) { exited = event == platform::RunEvent::exit; });
  EXPECT_TRUE(exited);
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class WindowShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
  }
  test_support::VirtualDisplay display;
  test_support::TempDir home;
};

TEST_F(WindowShell, ServerRedirectsAreDecidedByTheHandler) {
  auto server = platform::http::Server::create("127.0.0.1", 0);
  ASSERT_TRUE(server.has_value());
  int port = (*server)->port();
  std::thread serving([&] {
    (*server)->serve([](const platform::http::Request&) {
      return platform::http::Response{302, {{"Location", "https://outside.example/after-redirect"}, {"Connection", "close"}}, {}};
    });
  });
  Asked asked;
  std::string start = "http://127.0.0.1:" + std::to_string(port) + "/moved";
  run_shell(start, asked, [&](platform::AppHandle) {
    EXPECT_TRUE(wait_until([&] { return asked.seen("https://outside.example/after-redirect"); }));
  });
  EXPECT_TRUE(asked.seen(start));
  (*server)->stop();
  serving.join();
}

TEST_F(WindowShell, ScriptsRunInThePageAndTheirNavigationsAreDecidedToo) {
  Asked asked;
  std::vector<std::string> events;
  run_shell(platform::asset_url("index.html"), asked, [&](platform::AppHandle app) {
    EXPECT_TRUE(wait_until([&] { return app.has_window("main"); }));
    // Until the embedded page has loaded, a script may run on the empty page before it.
    wait_until([&] {
      app.evaluate_script("main", "if(document.getElementById('status'))location.href='https://outside.example/by-script'");
      return asked.seen("https://outside.example/by-script");
    });
    EXPECT_TRUE(asked.seen("https://outside.example/by-script"));
    std::atomic<bool> ran = false;
    EXPECT_TRUE(app.run_on_main_thread([&] { ran = true; }));
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));
    EXPECT_TRUE(app.message_dialog("Sorvanel", "a message that does not block"));
  }, &events);
  EXPECT_TRUE(asked.seen("sorvanel://localhost/index.html"));
  EXPECT_EQ(events, std::vector<std::string>{"main"});
}

TEST(AppHandleWithoutShell, KeepsStateAndReportsThatNoWindowWasReached) {
  platform::AppHandle handle;
  handle.manage(std::make_shared<int>(7));
  EXPECT_EQ(*handle.state<int>(), 7);
  EXPECT_FALSE(handle.navigate("main", "http://127.0.0.1:4272/"));
  EXPECT_FALSE(handle.evaluate_script("main", "1"));
  EXPECT_FALSE(handle.run_on_main_thread([] {}));
  EXPECT_FALSE(handle.message_dialog("t", "m"));
  EXPECT_FALSE(handle.has_window("main"));
  EXPECT_FALSE(handle.create_window({.label = "main"}).has_value());
}

}  // namespace
