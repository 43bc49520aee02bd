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
#include "platform/http/http_server.h"
#include "platform/window_shell.h"
#include "support/desktop.h"
#include "support/gtk_driver.h"
#include "support/loopback_site.h"
#include "support/opener_stand_in.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

using test_support::LoopbackSite;

// The calls a page makes, each reported as "<name>=<result>" or "<name>!<error>".
std::string calling_page(const std::string& report_base, const std::string& calls) {
  // A fulfilled call is reported as JSON, so the title arrives as title="Sorvanel" with its
  // quotes. Both outcomes are handled inside `call`, so a chain of calls goes on after a refusal.
  // The mode 'no-cors' lets a page report to a site of another origin, whose answer it does not
  // need to read. With an empty `report_base` the address is relative and the report goes to the
  // site that served the page.
  return "<!doctype html><title>page</title><script>\n"
         "const S = window.__SORVANEL__;\n"
         "const report = (w) => fetch('" + report_base + "/report?' + encodeURIComponent(w), {mode: 'no-cors'});\n"
         "const call = (name, p) => p.then(v => report(name + '=' + JSON.stringify(v)), e => report(name + '!' + e.message));\n" +
         calls + "</script>";
}

// A page served by the site it reports to, running `script`.
std::string site_page(const std::string& script) {
  // Reading a missing property of window gives undefined and does not throw, so the script still
  // runs and can report where the interface is absent.
  return "<!doctype html><script>\n"
         "const S = window.__SORVANEL__;\n"
         "const report = (w) => fetch('/report?' + encodeURIComponent(w));\n" +
         script + "</script>";
}

platform::EmbeddedAsset embedded(const std::string& path, const std::string& page) {
  platform::EmbeddedAsset asset{.path = path, .mime = "text/html", .size = page.size()};
  // compressBound gives the worst case, for which the buffer is first sized; compress2 then
  // overwrites `size` with the length it really wrote, and the second resize cuts the buffer to
  // it. The asset's own `size` field keeps the length of the page before compression.
  uLongf size = compressBound(page.size());
  asset.compressed.resize(size);
  compress2(asset.compressed.data(), &size, reinterpret_cast<const Bytef*>(page.data()), page.size(), 9);
  asset.compressed.resize(size);
  return asset;
}

// The tests read these values back: the version through S.app.getVersion() and the identifier as
// the last part of the appConfig folder. The permissions come from run_::permission_set(), so a
// change there can change which calls the tests below expect to be refused.
platform::AppContext bridged_context(const std::string& splash_page) {
  platform::AppContext context;
  context.config.product_name = "Sorvanel";
  context.config.version = "0.1.5";
  context.config.identifier = "nl.sorvanel.app";
  context.config.app.global_script_interface = true;
  context.access_authority = *run_::permission_set();
  context.script_extensions = {"core", "dialog", "opener", "updater"};
  context.assets.push_back(embedded("/index.html", splash_page));
  return context;
}

// A window the test opens: its label and first address.
struct Shown {
  std::string label;
  std::string url;
};

// Each test gets a new fixture object, and with it a display and a home folder of its own. The
// test thread runs the windows' main loop, while a second thread waits for the pages' reports and
// then ends the loop.
class ScriptBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and the body of a test skipped here does not run, so no
    // window is tried without a display.
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    test_support::show_windows_on(display, home.path());
    setenv("GTK_USE_PORTAL", "0", 1);  // GTK's own file chooser, in this process
  }

  // Opens the windows, runs `drive` on another thread until it returns, then closes them.
  void run_windows(const platform::AppContext& context, const std::vector<Shown>& windows,
                   const std::function<void(platform::AppHandle)>& drive) {
    // The setup function captures the window list and `drive` by reference. That holds because
    // this method stays in app->run until the driving is over.
    platform::AppBuilder builder;
    builder.setup([&](platform::AppHandle& app) -> std::expected<void, std::string> {
      for (const Shown& shown : windows) {
        auto made = app.create_window({.label = shown.label, .url = shown.url, .title = "Sorvanel", .width = 400, .height = 300});
        if (!made) return made;
      }
      // The loop occupies the calling thread, so the driving needs another one. SIGTERM is sent
      // after `drive` has returned, so what it wrote into the test's locals is complete when run
      // ends. A failed ASSERT inside `drive` leaves that function alone, and the signal still
      // follows; a `drive` that does not return would keep the test here.
      std::thread([app, &drive] {
        drive(app);
        kill(getpid(), SIGTERM);
      }).detach();
      return {};
    });
    auto app = builder.build(context);
    ASSERT_TRUE(app.has_value()) << app.error();
    app->run(nullptr);
  }

  // Window "main" on `url` until `done` returns.
  void run_window(const platform::AppContext& context, const std::string& url, const std::function<void()>& done) {
    run_windows(context, {{"main", url}}, [&](platform::AppHandle) { done(); });
  }

  test_support::VirtualDisplay display;
  test_support::TempDir home;
};

TEST_F(ScriptBridge, SplashPageReadsTheTitleButCannotSetIt) {
  // Port 0 lets the system choose a free port, and base() gives the resulting address to the page.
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
  // The argument is the number of reports to wait for, one per call in the page, so it must change
  // together with the script.
  run_window(bridged_context(page), platform::asset_url("index.html"), [&] { got = reports.reports(7); });
  // Compared without sorting, since every call starts after the previous one was reported. The
  // title read after the refused change is still "Sorvanel", which shows that the refusal left the
  // window as it was.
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
  // The first text labels the report, the second is what the page evaluates, and the third is the
  // command the refusal must name. The refusal has to come before the arguments are looked at:
  // 'menu:items' asks for a menu that was not made, yet the answer must be "not allowed" and not
  // that the menu is missing.
  const Call calls[] = {
      {"title", "S.window.title()", "window:title"},
      {"set", "S.window.setTitle('x')", "window:set_title"},
      {"name", "S.app.getName()", "app:name"},
      {"path", "S.path.basename('/a/b')", "path:basename"},
      {"open", "S.dialog.open({})", "dialog:open"},
      {"url", "S.opener.openUrl('https://example.org/')", "opener:open_url"},
      {"update", "S.updater.check()", "updater:check"},
      {"emit", "S.event.emit('e', 1)", "event:emit"},
      {"emit-to", "S.event.emitTo('main', 'e', 1)", "event:emit_to"},
      {"listen", "S.event.listen('e', () => {})", "event:listen"},
      {"join", "S.path.join('a', 'b')", "path:join"},
      {"dir", "S.path.resolveDirectory('home')", "path:resolve_directory"},
      {"outer", "S.window.outerSize()", "window:outer_size"},
      {"monitors", "S.window.availableMonitors()", "window:available_monitors"},
      {"toggle", "S.window.toggleMaximize()", "window:toggle_maximize"},
      {"close-window", "S.window.close()", "window:close"},
      {"views", "S.webview.getAll()", "webview:get_all_webviews"},
      {"menu", "S.menu.new({items: []})", "menu:new"},
      {"menu-items", "S.core.invoke('menu:items', {rid: 1})", "menu:items"},
      {"popup", "S.core.invoke('menu:popup', {rid: 1})", "menu:popup"},
      {"close", "S.resources.close(1)", "resources:close"},
      {"reveal", "S.opener.revealItemInDir('/etc/passwd')", "opener:reveal_item_in_dir"},
      {"open-path", "S.opener.openPath('/etc')", "opener:open_path"},
  };
  std::string script;
  std::vector<std::string> expected;
  // The row "set" becomes call('set', S.window.setTitle('x')); and expects "set!command
  // window:set_title not allowed". The calls do not wait for one another, so their reports may
  // come in any order and both lists are sorted before the comparison.
  for (const Call& call : calls) {
    script += "call('" + std::string(call.name) + "', " + call.expression + ");\n";
    expected.push_back(std::string(call.name) + "!command " + call.command + " not allowed");
  }
  LoopbackSite shell("127.0.0.1", 4272, {{"/", LoopbackSite::html(calling_page("", script))}});
  // The port is fixed because the shell's address is what is being tested. If another program or a
  // parallel test holds it, the test stops here.
  ASSERT_EQ(shell.port(), 4272);
  std::vector<std::string> got;
  // The window has the label "main" and the permissions are the same as for the splash page, so
  // the address of the page is what makes the difference.
  run_window(bridged_context("<!doctype html>"), "http://127.0.0.1:4272/", [&] { got = shell.reports(std::size(calls)); });
  std::ranges::sort(got);
  std::ranges::sort(expected);
  EXPECT_EQ(got, expected);
}

// Each report, once it has come; false when one is missing after the wait.
bool reported(LoopbackSite& site, const std::vector<std::string>& wanted) {
  return test_support::wait_until([&] {
    // Other reports and the order of arrival are ignored, so a caller that must rule out extra
    // reports has to compare the full list afterwards.
    auto got = site.reports();
    return std::ranges::all_of(wanted, [&](const std::string& w) { return std::ranges::find(got, w) != got.end(); });
  }, 20s);
}

TEST_F(ScriptBridge, SplashPageQueriesItsWindowAndPaths) {
  LoopbackSite reports("127.0.0.1", 0, {});
  std::string home_dir = home.path().string();
  struct Query {
    const char* name;
    const char* expression;
    std::string answer;  // "=<JSON>" or "!<error>"
  };
  // Where an answer depends on the display, the expression reduces it to true or false. The paths
  // show the rules: join turns 'a', '/b/', '../c' into a/b/../c and so "a/c", while resolve starts
  // afresh at an absolute part, so '/x', '/y' gives "/y". A point off every monitor answers null,
  // but a coordinate that is no number is an error.
  const Query queries[] = {
      {"windows", "S.window.getAll()", "=[\"main\"]"},
      {"views", "S.webview.getAll().then(v => v.map(w => [w.label, w.windowLabel]))", "=[[\"main\",\"main\"]]"},
      {"outer", "S.window.outerSize().then(s => s.width >= 400 && s.height >= 300)", "=true"},
      {"outer-at", "S.window.outerPosition().then(p => Number.isInteger(p.x) && Number.isInteger(p.y))", "=true"},
      {"inner-at", "S.window.innerPosition().then(p => Number.isInteger(p.x) && Number.isInteger(p.y))", "=true"},
      {"view", "S.webview.size().then(s => s.width === 400 && s.height > 0)", "=true"},
      {"view-at", "S.webview.position().then(p => [p.x, p.y])", "=[0,0]"},
      {"theme", "S.window.theme()", "=\"light\""},
      {"decorated", "S.window.isDecorated()", "=true"},
      {"resizable", "S.window.isResizable()", "=true"},
      {"minimized", "S.window.isMinimized()", "=false"},
      {"fullscreen", "S.window.isFullscreen()", "=false"},
      {"closable", "S.window.isClosable()", "=true"},
      {"toggle", "S.window.toggleMaximize()", "=null"},
      {"monitors", "S.window.availableMonitors().then(m => m.length >= 1 && m[0].size.width > 0)", "=true"},
      {"current", "S.window.currentMonitor().then(m => m.size.width > 0 && m.scaleFactor === 1)", "=true"},
      {"at-point", "S.window.monitorFromPoint(1, 1).then(m => m !== null)", "=true"},
      {"off-screen", "S.window.monitorFromPoint(-100000, -100000)", "=null"},
      {"no-point", "S.window.monitorFromPoint('a', 1)", "!x and y must be numbers"},
      {"cursor", "S.window.cursorPosition().then(p => Number.isInteger(p.x))", "=true"},
      {"join", "S.path.join('a', '/b/', '../c')", "=\"a/c\""},
      {"join-none", "S.path.join()", "=\".\""},
      {"join-bad", "S.core.invoke('path:join', {paths: [1]})", "!paths must be a list of texts"},
      {"resolve", "S.path.resolve('/x/y', '../z', 'w/')", "=\"/x/z/w\""},
      {"resolve-again", "S.path.resolve('/x', '/y')", "=\"/y\""},
      {"app-config", "S.path.resolveDirectory('appConfig')", "=\"" + home_dir + "/.config/nl.sorvanel.app\""},
      {"download", "S.path.resolveDirectory('download', 'a.txt')", "=\"" + home_dir + "/Downloads/a.txt\""},
      {"unknown", "S.path.resolveDirectory('nowhere')", "!unknown directory nowhere"},
      {"outside", "S.path.resolveDirectory('home', '/etc')", "!path /etc is not relative to the folder"},
  };
  std::string script;
  std::vector<std::string> expected;
  for (const Query& query : queries) {
    script += "call('" + std::string(query.name) + "', " + query.expression + ");\n";
    // The name and the answer are simply joined: "theme" and "=\"light\"" make the report
    // theme="light", and an answer that starts with "!" stands for an error.
    expected.push_back(query.name + query.answer);
  }
  std::vector<std::string> got;
  run_window(bridged_context(calling_page(reports.base(), script)), platform::asset_url("index.html"),
             [&] { got = reports.reports(std::size(queries)); });
  std::ranges::sort(got);
  std::ranges::sort(expected);
  EXPECT_EQ(got, expected);
}

// Window "main" shows a local page that listens and emits; window "notebook" shows the shell
// page over HTTP, which may not listen and must not see the events go by.
TEST_F(ScriptBridge, EventsReachLocalListenersAndNeverTheRemoteShellPage) {
  // The first line of the script catches any event delivered to the document, even without a
  // listener registered through the interface. "shell ready" is reported whether the listening was
  // refused or not, so waiting for it cannot hide a wrong permission.
  std::string shell_page = site_page(
      "document.addEventListener('sorvanel:event', (e) => report('shell saw ' + e.detail));\n"
      "S.event.listen('ping', () => report('shell got ping')).then(() => report('shell listens'),\n"
      "  (e) => report('shell listen!' + e.message)).then(() => report('shell ready'));\n");
  LoopbackSite shell("127.0.0.1", 4272, {{"/", LoopbackSite::html(shell_page)}});
  // The 'gone' listener is removed before "main ready", so emitting 'gone' must produce no report.
  // In go(), payload 1 goes to every window, 2 to "main" and 3 to "notebook", where the remote
  // page must not hear it; the name with a space must be refused. The sites' reports all end up at
  // `shell`, whichever page sends them.
  std::string main_page = calling_page(shell.base(),
      "S.event.listen('gone', () => report('gone delivered')).then((unlisten) => unlisten())\n"
      "  .then(() => S.event.listen('ping', (e) => report('main got ' + JSON.stringify(e.payload))))\n"
      "  .then(() => report('main ready'));\n"
      "function go() {\n"
      "  S.event.emit('ping', {n: 1}).then(() => S.event.emit('gone', 1))\n"
      "    .then(() => S.event.emitTo('main', 'ping', 2)).then(() => S.event.emitTo('notebook', 'ping', 3))\n"
      "    .then(() => call('bad', S.event.emit('bad name', 0))).then(() => report('emitted'));\n"
      "}\n"
      "function again() {\n"
      "  S.event.emitTo('notebook', 'ping', 4).then(() => S.event.emit('ping', 5)).then(() => report('emitted again'));\n"
      "}\n");
  std::string notebook_page = calling_page(shell.base(),
      "S.event.listen('ping', (e) => report('notebook got ' + e.payload)).then(() => report('notebook ready'));\n");
  platform::AppContext context = bridged_context(main_page);
  context.assets.push_back(embedded("/notebook.html", notebook_page));
  std::vector<std::string> shell_phase, local_phase;
  run_windows(context, {{"main", platform::asset_url("index.html")}, {"notebook", shell.base() + "/"}},
              [&](platform::AppHandle app) {
                // Events are not to be emitted before both pages have finished registering, or a
                // missing report could mean a listener that came too late.
                ASSERT_TRUE(reported(shell, {"main ready", "shell ready"}));
                app.evaluate_script("main", "go()");
                ASSERT_TRUE(reported(shell, {"emitted"}));
                // Called for its wait: seven reports are due, three from loading (one "main ready"
                // and two from the shell page) and four from go(): two payloads, the bad name and
                // "emitted".
                shell.reports(7);
                std::this_thread::sleep_for(1s);  // time for anything that should not come
                shell_phase = shell.reports();
                // The same window on a local page listens and hears.
                app.navigate("notebook", platform::asset_url("notebook.html"));
                ASSERT_TRUE(reported(shell, {"notebook ready"}));
                app.evaluate_script("main", "again()");
                // Five more are due: "notebook ready", "emitted again", payload 4 in the notebook,
                // and payload 5 in both windows.
                shell.reports(shell_phase.size() + 5);
                std::this_thread::sleep_for(1s);
                local_phase = shell.reports();
                // The list keeps growing over the whole test, so the reports of the first phase
                // are cut from its front to leave those of the second.
                local_phase.erase(local_phase.begin(), local_phase.begin() + std::ptrdiff_t(shell_phase.size()));
              });
  std::ranges::sort(shell_phase);
  EXPECT_EQ(shell_phase, (std::vector<std::string>{
                             "bad!event name \"bad name\" must be letters, digits and - / : _",
                             "emitted",
                             "main got 2",
                             "main got {\"n\":1}",
                             "main ready",
                             "shell listen!command event:listen not allowed",
                             "shell ready",
                         }));
  std::ranges::sort(local_phase);
  EXPECT_EQ(local_phase, (std::vector<std::string>{"emitted again", "main got 5", "notebook got 4", "notebook got 5",
                                                   "notebook ready"}));
}

TEST_F(ScriptBridge, MenuIsBuiltReadBackAndShownAsAPopup) {
  LoopbackSite reports("127.0.0.1", 0, {});
  // The promise of popup settles when the menu is answered, so the chain stops at each popup until
  // the driver acts. The call with an item that lacks a text stands outside the chain and may
  // report at any point, which is why the reports are sorted.
  std::string page = calling_page(reports.base(),
      "S.menu.new({items: [{id: 'a', text: 'Alpha'}, {id: 'b', text: 'Beta', enabled: false}]})\n"
      "  .then((m) => m.append([{id: 'c', text: 'Gamma'}])\n"
      "    .then(() => call('items', m.items().then((all) => all.map((i) => [i.id, i.text, i.enabled]))))\n"
      "    .then(() => call('chosen', m.popup({x: 20, y: 20})))\n"
      "    .then(() => call('dismissed', m.popup()))\n"
      "    .then(() => call('closed', m.close()))\n"
      "    .then(() => call('after-close', m.items())));\n"
      "call('bad', S.menu.new({items: [{id: 'x'}]}));\n");
  std::vector<test_support::ShownItem> first, second;
  std::vector<std::string> got;
  run_windows(bridged_context(page), {{"main", platform::asset_url("index.html")}}, [&](platform::AppHandle app) {
    // The order must match the page's two popups: the first is answered by choosing "Gamma", which
    // gives its id "c", and the second is dismissed, which gives null.
    first = test_support::answer_popup_menu(app, "Gamma");
    second = test_support::answer_popup_menu(app, std::nullopt);
    got = reports.reports(6);
  });
  // "Gamma" was appended after the menu was made and given no `enabled`, and it counts as enabled.
  // The second popup must show the same items, so closing the first one leaves the menu intact.
  std::vector<test_support::ShownItem> shown = {{"Alpha", true}, {"Beta", false}, {"Gamma", true}};
  EXPECT_EQ(first, shown);
  EXPECT_EQ(second, shown);
  std::ranges::sort(got);
  std::vector<std::string> expected = {
      "after-close!no menu 1",
      "bad!every menu item needs a text",
      "chosen=\"c\"",
      "closed=null",
      "dismissed=null",
      "items=[[\"a\",\"Alpha\",true],[\"b\",\"Beta\",false],[\"c\",\"Gamma\",true]]",
  };
  EXPECT_EQ(got, expected);
}

// GTK's own file chooser, driven through its buttons: the chosen file, then a cancel.
TEST_F(ScriptBridge, OpenDialogAnswersWithTheChosenFileOrNull) {
  LoopbackSite reports("127.0.0.1", 0, {});
  test_support::TempDir files;
  std::string file = (files.path() / "notes.txt").string();
  test_support::write_text(file, "notes");
  // The folder is placed between single quotes in the script, and the expected JSON below adds
  // just double quotes around the file, so the temporary path must hold no quote or backslash. The
  // call with the bad filters must answer with an error and open no chooser.
  std::string page = calling_page(reports.base(),
      "call('bad', S.dialog.open({filters: 'text'}));\n"
      "call('chosen', S.dialog.open({title: 'Pick a file', defaultPath: '" + files.path().string() + "'}))\n"
      "  .then(() => call('cancelled', S.dialog.open({multiple: true})));\n");
  bool chosen = false, cancelled = false;
  std::vector<std::string> got;
  run_windows(bridged_context(page), {{"main", platform::asset_url("index.html")}}, [&](platform::AppHandle app) {
    // The choosers are answered in the order in which the page opens them: 'cancelled' starts
    // after 'chosen' has been reported. Even with `multiple` set, a cancel is expected to give
    // null and not an empty list.
    chosen = test_support::answer_file_chooser(app, file);
    cancelled = test_support::answer_file_chooser(app, std::nullopt);
    got = reports.reports(3);
  });
  EXPECT_TRUE(chosen);
  EXPECT_TRUE(cancelled);
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"bad!filters must be a list", "cancelled=null", "chosen=\"" + file + "\""}));
}

TEST_F(ScriptBridge, RevealItemShowsItsFolderThroughTheOpener) {
  LoopbackSite reports("127.0.0.1", 0, {});
  test_support::TempDir files;
  std::string file = (files.path() / "notes.txt").string();
  test_support::write_text(file, "notes");
  std::string missing = (files.path() / "none.txt").string();
  // Made before the windows run, so that it is in place when the page asks for the folder to be
  // shown.
  test_support::OpenerStandIn opener;
  std::string page = calling_page(reports.base(),
      "call('reveal', S.opener.revealItemInDir('" + file + "'));\n"
      "call('missing', S.opener.revealItemInDir('" + missing + "'));\n"
      "call('relative', S.opener.revealItemInDir('notes.txt'));\n");
  std::vector<std::string> got;
  run_window(bridged_context(page), platform::asset_url("index.html"), [&] { got = reports.reports(3); });
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"missing!path " + missing + " does not exist",
                                           "relative!path notes.txt is not absolute", "reveal=null"}));
  // One entry, the folder and not the file: the missing path and the relative one were refused
  // without reaching the opener.
  EXPECT_EQ(opener.opened(1), std::vector<std::string>{files.path().string()});
}

// A remote frame inside the local page finds neither the global object nor the handler, and
// cannot hand a call to the page's document.
TEST_F(ScriptBridge, RemoteFrameInALocalPageReachesNoCommand) {
  // Touching parent.document from another origin throws a SecurityError, so dispatchEvent is not
  // reached. The `!!` turns the handler into true or false, and the chain of && avoids an
  // exception where window.webkit is absent.
  std::string frame = site_page(
      "report('frame global=' + typeof S);\n"
      "report('frame handler=' + !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sorvanel));\n"
      "try {\n"
      "  parent.document.dispatchEvent(new CustomEvent('sorvanel:call', {detail: JSON.stringify({id: 1, cmd: 'window:title'})}));\n"
      "  report('frame parent=reached');\n"
      "} catch (e) { report('frame parent=' + e.name); }\n");
  LoopbackSite outside("127.0.0.2", 0, {{"/frame", LoopbackSite::html(frame)}});
  // The listener is registered before document.write adds the frame. Had the frame's call got
  // through, the answer would show up as a "page saw" report.
  std::string page = calling_page(outside.base(),
      "document.addEventListener('sorvanel:answer', (e) => report('page saw ' + e.detail));\n"
      "report('page global=' + typeof S);\n"
      "document.write(\"<iframe src='" + outside.base() + "/frame'></iframe>\");\n");
  std::vector<std::string> got;
  run_window(bridged_context(page), platform::asset_url("index.html"), [&] {
    // The result is not checked here: if the report is missing, the final comparison fails.
    reported(outside, {"frame parent=SecurityError"});
    got = outside.reports(4);
    // After the four expected reports, one more second gives an unwanted answer the time to arrive
    // and spoil the exact list.
    std::this_thread::sleep_for(1s);
    got = outside.reports();
  });
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"frame global=undefined", "frame handler=false",
                                           "frame parent=SecurityError", "page global=object"}));
}

}  // namespace
