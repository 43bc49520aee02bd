// Sorvanel's interface in the real window (WebKitGTK on an Xvfb display of the test's own), served
// by the real control server with a loopback fake of the model service: after a run of failed
// builds, while a build waits on a stalled model and after it is stopped, the log's last line
// and its buttons lie inside the part of the window that shows the page, at the smallest window
// size and at a larger one. The page reports its measures to a loopback site; the test measures
// the web view itself on the GTK side.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>
#include <unistd.h>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "platform/app_handle.h"
#include "platform/process.h"
#include "platform/window.h"
#include "platform/window_shell.h"
#include "publish/control_secret.h"
#include "publish/server.h"
#include "support/desktop.h"
#include "support/fake_chat_service.h"
#include "support/loopback_site.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr int FAILED_BUILDS = 6;  // enough to fill the log past the window's height

// The shell page's part: sends requests through the request box as a user would, and reports
// where the log's last line and buttons are, as the window shows them.
constexpr const char* DRIVER = R"JS(
(async () => {
  const report = (what) => fetch(SITE + "/report?" + encodeURIComponent(JSON.stringify(what)), { mode: "no-cors" });
  const until = async (test) => {
    const end = Date.now() + 120000;
    while (!test()) {
      if (Date.now() > end) throw new Error("timed out");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };
  const all = (selector) => [...document.querySelectorAll(selector)];
  const last = (selector) => all(selector).pop();
  // As the window shows it, without scrolling anything: is the node inside the viewport, and is
  // it what shows at its lower edge (not clipped by a scrolling box or covered)?
  const place = (name, node) => {
    const rect = node.getBoundingClientRect();
    const hit = document.elementFromPoint(rect.left + Math.min(rect.width / 2, 20), rect.bottom - 2);
    return { name, top: rect.top, bottom: rect.bottom, inner: innerHeight, shown: Boolean(hit && node.contains(hit)) };
  };
  const measure = (phase, nodes) => report({ phase, places: nodes.map(([name, node]) => place(name, node)) });
  try {
    await until(() => document.documentElement.dataset.ready === "true");
    const box = document.getElementById("composer-text");
    const idle = () => !document.getElementById("make-submit").disabled;
    if (PHASE === "failed") {
      for (let round = 1; round <= ROUNDS; round += 1) {
        box.value = `Page number ${round} about the quota of loaves`;
        box.form.requestSubmit();
        await until(() => all("#make-log .result.error").length === round && idle());
      }
    }
    if (PHASE === "waiting") {
      box.value = "Stalling page for the bakery";
      box.form.requestSubmit();
      await until(() => document.querySelector("#make-log .working .silence"));
      await measure("waiting", [["Still waiting", last("#make-log .working")], ["Stop", document.getElementById("make-stop")]]);
      document.getElementById("make-stop").click();
      await until(() => document.querySelector("#make-log .result.stopped") && idle());
    }
    const buttons = all("#make-log .entry.reply button");
    await measure(PHASE, [["last line", last("#make-log .result")], ["Try again", buttons.pop()],
                          ["Build it", document.getElementById("make-submit")]]);
  } catch (error) {
    report({ phase: PHASE, error: String(error) });
  }
})();
)JS";

std::string driver(const std::string& site, const std::string& phase) {
  // A block of its own, so that each run declares its constants afresh.
  return "{ const SITE = " + json(site).dump() + ", PHASE = " + json(phase).dump() +
         ", ROUNDS = " + std::to_string(FAILED_BUILDS) + ";\n" + DRIVER + "}";
}

GtkWidget* find_web_view(GtkWidget* widget) {
  if (std::string_view(G_OBJECT_TYPE_NAME(widget)) == "WebKitWebView") return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* each = children; each && !found; each = each->next) found = find_web_view(GTK_WIDGET(each->data));
  g_list_free(children);
  return found;
}

// Runs `step` on the main thread and gives its result.
template <class Result>
Result on_main(const platform::AppHandle& app, std::function<Result()> step) {
  auto done = std::make_shared<std::promise<Result>>();
  auto result = done->get_future();
  if (!app.run_on_main_thread([done, step] { done->set_value(step()); })) return Result{};
  return result.wait_for(20s) == std::future_status::ready ? result.get() : Result{};
}

// The height of the page's area in the window, as GTK laid it out; 0 when not found.
int web_view_height(const platform::AppHandle& app) {
  return on_main<int>(app, [] {
    GList* all = gtk_window_list_toplevels();
    int height = 0;
    for (GList* each = all; each && height == 0; each = each->next) {
      if (GtkWidget* view = find_web_view(GTK_WIDGET(each->data))) height = gtk_widget_get_allocated_height(view);
    }
    g_list_free(all);
    return height;
  });
}

bool resize_window(const platform::AppHandle& app, int width, int height) {
  return on_main<bool>(app, [width, height] {
    GList* all = gtk_window_list_toplevels();
    bool done = false;
    for (GList* each = all; each; each = each->next) {
      if (!find_web_view(GTK_WIDGET(each->data))) continue;
      gtk_window_resize(GTK_WINDOW(each->data), width, height);
      done = true;
    }
    g_list_free(all);
    return done;
  });
}

void screenshot(const test_support::VirtualDisplay& display, const std::string& name) {
  fs::path folder = fs::path(SORVANEL_BUILD_DIR) / "shell-window";
  fs::create_directories(folder);
  fs::path converter = fs::path(SORVANEL_TEST_DIR) / "support/xwd_to_png.py";
  platform::Command shot{.program = "/bin/sh",
                         .args = {"-c", "xwd -root -silent | python3 '" + converter.string() + "' '" +
                                            (folder / (name + ".png")).string() + "' 1280 840"},
                         .env = {{"DISPLAY", display.name()}}};
  shot.timeout = 60s;
  auto done = platform::run(shot);
  if (!done || !done->ok()) std::cerr << "no screenshot " << name << ": " << (done ? done->err : done.error()) << "\n";
}

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    test_support::show_windows_on(display, home.path());
    data = home.path() / "data";
    test_support::write_text(data / "auth/session.json", R"({"email":"baker@example.com","token":"test-token"})");
    setenv("SORVANEL_GATEWAY_URL", model.base_url().c_str(), 1);
    setenv("SORVANEL_PROMPT_CORE_URL", "http://127.0.0.1:1/prompt-core.txt", 1);
    publish::start(data, fs::path(SORVANEL_SOURCE_DIR) / "resources/shell-dist", platform::AppHandle());
  }
  test_support::VirtualDisplay display;
  test_support::TempDir home;
  fs::path data;
  test_support::FakeChatService model;
};

void expect_inside(const json& report, int view_height, const std::string& where) {
  ASSERT_FALSE(report.contains("error")) << where << ": " << report.dump();
  for (const auto& place : report["places"]) {
    std::string name = place["name"];
    EXPECT_TRUE(place["shown"].get<bool>()) << where << ": " << name << " is clipped or covered " << place.dump();
    EXPECT_GE(place["top"].get<double>(), 0) << where << ": " << name;
    EXPECT_LE(place["bottom"].get<double>(), place["inner"].get<double>()) << where << ": " << name << " below the viewport";
    EXPECT_LE(place["bottom"].get<double>(), view_height) << where << ": " << name << " below the web view " << place.dump();
  }
}

TEST_F(ShellWindow, TheLogsLastLineAndItsButtonsStayInsideTheWindow) {
  const std::string quota = "data: {\"error\":{\"message\":\"quota exceeded\"}}\n\n";
  for (int i = 0; i < FAILED_BUILDS; ++i) model.answer({.pieces = {quota}});
  test_support::ScriptedAnswer stalled;
  stalled.pieces = {test_support::FakeChatService::delta("One moment.\n"),
                    test_support::FakeChatService::delta("<!doctype html><html><body>")};
  stalled.hold_open = true;
  model.answer(stalled);
  test_support::LoopbackSite site("127.0.0.1", 0, {});

  platform::AppBuilder builder;
  builder.setup([&](platform::AppHandle& app) -> std::expected<void, std::string> {
    auto made = app.create_window({.label = "main",
                                   .url = "http://127.0.0.1:4272/",
                                   .title = "Sorvanel",
                                   .width = 900,
                                   .height = 600,
                                   .min_width = 900,
                                   .min_height = 600,
                                   .on_navigation = [](const std::string&) { return true; },
                                   .origin_script = platform::OriginScript{publish::shell_origin(), publish::token_script()}});
    if (!made) return made;
    // The program's window has its menu bar above the page.
    if (auto menu = app.set_menu(platform::Menu::default_for_platform(), [](platform::AppHandle&, const std::string&) {}); !menu) {
      return menu;
    }
    std::thread([app, &site, this] {
      // Runs a phase of the driver and waits until the page has made `reports` reports in all.
      auto run_phase = [&](const std::string& phase, size_t reports, const std::string& shot) {
        EXPECT_TRUE(test_support::wait_until([&] { return app.page_loaded("main"); }, 60s));
        app.evaluate_script("main", driver(site.base(), phase));
        auto made = site.reports(reports, 180s);
        EXPECT_EQ(made.size(), reports) << phase << ": " << testing::PrintToString(made);
        screenshot(display, shot);
        return made;
      };
      auto failed = run_phase("failed", 1, "failed-builds-900x600");
      int height = web_view_height(app);
      EXPECT_GT(height, 400);
      EXPECT_LT(height, 600) << "the menu bar takes part of the window";
      if (failed.size() >= 1) expect_inside(json::parse(failed[0]), height, "after failed builds at 900x600");

      auto waiting = run_phase("waiting", 3, "stopped-900x600");
      if (waiting.size() >= 3) {
        expect_inside(json::parse(waiting[1]), height, "while waiting at 900x600");
        expect_inside(json::parse(waiting[2]), height, "after the stop at 900x600");
      }

      // Larger, the same holds.
      EXPECT_TRUE(resize_window(app, 1180, 800));
      EXPECT_TRUE(test_support::wait_until([&] { return web_view_height(app) > 700; }, 20s));
      auto larger = run_phase("larger", 4, "stopped-1180x800");
      if (larger.size() >= 4) expect_inside(json::parse(larger[3]), web_view_height(app), "at 1180x800");
      kill(getpid(), SIGTERM);
    }).detach();
    return {};
  });
  platform::AppContext context;
  context.config.product_name = "Sorvanel";
  context.config.identifier = "nl.sorvanel.app";
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error();
  app->run([](platform::AppHandle&, platform::RunEvent) {});
}

}  // namespace
