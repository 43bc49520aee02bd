// The script bridge in a real window on an Xvfb display of the test's own: the embedded page
// of window "main" reads its window's title but cannot set it, and a page served over HTTP at
// the shell's address is refused every command.
#include "platform/script_bridge.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <zlib.h>

#include "config/permissions.h"
#include "platform/http_server.h"
#include "platform/window_shell.h"
#include "support/desktop.h"
#include "support/loopback_site.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

using test_support::LoopbackSite;

// The calls a page makes, each reported as "<name>=<result>" or "<name>!<error>".
std::string calling_page(const std::string& report_base, const std::string& calls) {
  return "<!doctype html><title>page</title><script>\n"
         "const S = window.__SORVANEL__;\n"
         "const report = (w) => fetch('" + report_base + "/report?' + encodeURIComponent(w), {mode: 'no-cors'});\n"
         "const call = (name, p) => p.then(v => report(name + '=' + JSON.stringify(v)), e => report(name + '!' + e.message));\n" +
         calls + "</script>";
}

platform::EmbeddedAsset embedded(const std::string& page) {
  platform::EmbeddedAsset asset{.path = "/index.html", .mime = "text/html", .size = page.size()};
  uLongf size = compressBound(page.size());
  asset.compressed.resize(size);
  compress2(asset.compressed.data(), &size, reinterpret_cast<const Bytef*>(page.data()), page.size(), 9);
  asset.compressed.resize(size);
  return asset;
}

platform::AppContext bridged_context(const std::string& splash_page) {
  platform::AppContext context;
  context.config.product_name = "Sorvanel";
  context.config.version = "0.1.5";
  context.config.identifier = "nl.sorvanel.app";
  context.config.app.global_script_interface = true;
  context.access_authority = *run_::permission_set();
  context.script_extensions = {"core", "dialog", "opener", "updater"};
  context.assets.push_back(embedded(splash_page));
  return context;
}

class ScriptBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }

  // Runs window "main" on `url` until `done` returns, then closes it.
  void run_window(const platform::AppContext& context, const std::string& url, const std::function<void()>& done) {
    platform::AppBuilder builder;
    builder.setup([&](platform::AppHandle& app) -> std::expected<void, std::string> {
      auto made = app.create_window({.label = "main", .url = url, .title = "Sorvanel", .width = 400, .height = 300});
      if (!made) return made;
      std::thread([&done] {
        done();
        kill(getpid(), SIGTERM);
      }).detach();
      return {};
    });
    auto app = builder.build(context);
    ASSERT_TRUE(app.has_value()) << app.error();
    app->run(nullptr);
  }

  test_support::VirtualDisplay display;
  test_support::TempDir home;
};

TEST_F(ScriptBridge, SplashPageReadsTheTitleButCannotSetIt) {
  LoopbackSite reports("127.0.0.1", 0, {});
  std::string base = reports.base();
  std::string page = calling_page(base,
                                  "call('title', S.window.title())\n"
                                  "  .then(() => call('set', S.window.setTitle('changed')))\n"
                                  "  .then(() => call('after', S.window.title()))\n"
                                  "  .then(() => call('version', S.app.getVersion()))\n"
                                  "  .then(() => call('update', S.updater.check()))\n"
                                  "  .then(() => call('save', S.dialog.save({})))\n"
                                  "  .then(() => call('file', S.opener.openUrl('file:///etc/passwd')));\n");
  std::vector<std::string> got;
  run_window(bridged_context(page), platform::asset_url("index.html"), [&] { got = reports.reports(7); });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "title=\"Sorvanel\"",
                     "set!command window:set_title not allowed",
                     "after=\"Sorvanel\"",
                     "version=\"0.1.5\"",
                     "update!command updater:check not allowed",
                     "save!command dialog:save not allowed",
                     "file!url file:///etc/passwd is not allowed by the opener's scope",
                 }));
}

TEST_F(ScriptBridge, ShellPageOverHttpIsRefusedEveryCommand) {
  struct Call {
    const char* name;
    const char* expression;
    const char* command;
  };
  const Call calls[] = {
      {"title", "S.window.title()", "window:title"},
      {"set", "S.window.setTitle('x')", "window:set_title"},
      {"name", "S.app.getName()", "app:name"},
      {"path", "S.path.basename('/a/b')", "path:basename"},
      {"open", "S.dialog.open({})", "dialog:open"},
      {"url", "S.opener.openUrl('https://example.org/')", "opener:open_url"},
      {"update", "S.updater.check()", "updater:check"},
      {"emit", "S.event.emit('e', 1)", "event:emit"},
  };
  std::string script;
  std::vector<std::string> expected;
  for (const Call& call : calls) {
    script += "call('" + std::string(call.name) + "', " + call.expression + ");\n";
    expected.push_back(std::string(call.name) + "!command " + call.command + " not allowed");
  }
  LoopbackSite shell("127.0.0.1", 4272, {{"/", LoopbackSite::html(calling_page("", script))}});
  ASSERT_EQ(shell.port(), 4272);
  std::vector<std::string> got;
  run_window(bridged_context("<!doctype html>"), "http://127.0.0.1:4272/", [&] { got = shell.reports(std::size(calls)); });
  std::ranges::sort(got);
  std::ranges::sort(expected);
  EXPECT_EQ(got, expected);
}

}  // namespace
