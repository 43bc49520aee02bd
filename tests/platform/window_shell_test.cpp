// The window shell in this process, on an Xvfb display of the test's own: what the navigation
// handler is asked (a server redirect, a script-made navigation), frames that load in place,
// the window's own navigations to outside addresses with the real navigation guard, the
// embedded files served by the asset scheme, the embedded splash page standing still, and the
// handle's requests from another thread.
#include "platform/window_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include "config/app_context.h"
#include "config/embedded.h"
#include "lib/navigation.h"
#include "platform/files.h"
#include "platform/http/http_server.h"
#include "support/desktop.h"
#include "support/loopback_site.h"
#include "support/opener_stand_in.h"

using namespace std::chrono_literals;

namespace {

using Site = test_support::LoopbackSite;

// Navigations the handler was asked about. Its decision: `decide`, or by default loopback
// addresses and the asset scheme.
struct Asked {
  std::function<bool(const std::string&)> decide = [](const std::string& to) {
    return to.starts_with("http://127.0.0.1") || to.starts_with("sorvanel:");
  };
  std::mutex mutex;
  std::vector<std::string> urls;
  bool operator()(const std::string& to) {
    {
      std::lock_guard lock(mutex);
      urls.push_back(to);
    }
    return decide(to);
  }
  bool seen(const std::string& url) {
    std::lock_guard lock(mutex);
    return std::ranges::find(urls, url) != urls.end();
  }
  // Asked about any address that contains `part`.
  bool seen_part(const std::string& part) {
    std::lock_guard lock(mutex);
    return std::ranges::any_of(urls, [&](const std::string& url) { return url.find(part) != std::string::npos; });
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
               std::vector<std::string>* window_events = nullptr,
               std::optional<platform::OriginScript> origin_script = std::nullopt,
               platform::AppContext context = small_context()) {
  platform::AppBuilder builder;
  builder.setup([&](platform::AppHandle& app) -> std::expected<void, std::string> {
    auto made = app.create_window({.label = "main", .url = url, .title = "test", .width = 400, .height = 300,
                                   .on_navigation = [&asked](const std::string& to) { return asked(to); },
                                   .origin_script = origin_script});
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
  auto app = builder.build(std::move(context));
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

// A loopback address where nothing answers: a port bound but never listening, so connections
// to it are refused.
class SilentHost {
 public:
  explicit SilentHost(const std::string& host) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET};
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot bind " << host;
    }
    url_ = "http://" + host + ":" + std::to_string(ntohs(address.sin_port));
  }
  ~SilentHost() { close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// The script every page of the sites below starts with.
constexpr const char* REPORT = "<script>function report(what){return fetch('/report?'+what)}</script>";

class WindowShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    test_support::show_windows_on(display, home.path());
  }
  test_support::VirtualDisplay display;
  test_support::TempDir home;
};

// The window's load is decided by the address it ends at: here a redirect to a host that does
// not answer, put to the handler when the load fails.
TEST_F(WindowShell, ServerRedirectsAreDecidedWhereTheyEnd) {
  auto server = platform::http::Server::create("127.0.0.1", 0);
  ASSERT_TRUE(server.has_value());
  int port = (*server)->port();
  SilentHost outside("127.0.0.2");
  std::string target = outside.url() + "/after-redirect";
  std::thread serving([&] {
    (*server)->serve([&](const platform::http::Request&) {
      return platform::http::Response{302, {{"Location", target}, {"Connection", "close"}}, {}};
    });
  });
  Asked asked;
  std::string start = "http://127.0.0.1:" + std::to_string(port) + "/moved";
  run_shell(start, asked, [&](platform::AppHandle) {
    EXPECT_TRUE(wait_until([&] { return asked.seen(target); }));
  });
  EXPECT_FALSE(asked.seen(start));
  (*server)->stop();
  serving.join();
}

TEST_F(WindowShell, ScriptsRunInThePageAndTheirNavigationsAreDecidedToo) {
  Asked asked;
  std::vector<std::string> events;
  SilentHost outside("127.0.0.2");
  std::string target = outside.url() + "/by-script";
  run_shell(platform::asset_url("index.html"), asked, [&](platform::AppHandle app) {
    EXPECT_TRUE(wait_until([&] { return app.has_window("main"); }));
    // A script run before the embedded page has loaded would run on the empty page before it.
    // Once: each run of it would put off the navigation the one before had scheduled.
    EXPECT_TRUE(wait_until([&] { return app.page_loaded("main"); }));
    app.evaluate_script("main", "location.href='" + target + "'");
    EXPECT_TRUE(wait_until([&] { return asked.seen(target); }));
    std::atomic<bool> ran = false;
    EXPECT_TRUE(app.run_on_main_thread([&] { ran = true; }));
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));
    EXPECT_TRUE(app.message_dialog("Sorvanel", "a message that does not block"));
  }, &events);
  EXPECT_TRUE(asked.seen("sorvanel://localhost/index.html"));
  EXPECT_EQ(events, std::vector<std::string>{"main"});
}

// Runs `script` in the main window's splash page once the page has loaded with its stylesheet (a
// script run before would run on the empty page before it), and waits until `site` has a report.
bool splash_reports(platform::AppHandle& app, Site& site, const std::string& script) {
  if (!wait_until([&] { return app.page_loaded("main"); }, 60s)) return false;
  app.evaluate_script("main", script);
  return wait_until([&] { return !site.reports(0, 0s).empty(); }, 60s);
}

// The splash page is up for as long as the engine takes to start. A smooth animation on it is
// redrawn every frame, and without a GPU that takes a core from the start: its one animation is
// the spinner's turn in eight steps per 0.8 s, drawn at each step only.
TEST_F(WindowShell, TheEmbeddedSplashPageRunsOnlyTheSpinnersSteppedTurn) {
  auto context = run_::inner(run_::splash_assets());
  ASSERT_TRUE(context.has_value()) << context.error();
  Site site("127.0.0.1", 0, {});
  Asked asked;
  run_shell(platform::asset_url("index.html"), asked, [&](platform::AppHandle app) {
    EXPECT_TRUE(splash_reports(app, site,
                               "var s=getComputedStyle(document.querySelector('.spinner'));"
                               "fetch('" + site.base() + "/report?'+[document.getAnimations().length,"
                               "s.animationDuration,s.animationTimingFunction].join('_'))"));
  }, nullptr, std::nullopt, std::move(*context));
  auto reports = site.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), "1_0.8s_steps(8)") << "the animations running on the splash page";
}

// Whether a web content process of this program runs WebKit's compositor thread, the one that
// draws a page's layers with the GPU.
bool web_content_draws_with_the_gpu() {
  std::string self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string stat = platform::read_file(entry.path() / "stat").value_or("");
    auto end = stat.rfind(')');
    if (!stat.contains("(WebKitWebProces") || end == std::string::npos) continue;
    if (stat.substr(end + 4, stat.find(' ', end + 4) - end - 4) != self) continue;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(entry.path() / "task", ec)) {
      if (platform::read_file(task.path() / "comm").value_or("").contains("Compositor")) return true;
    }
  }
  return false;
}

// The splash page waits while the engine starts: it is drawn without the GPU, whose start would
// take a core from the engine's on machines that emulate the GL. The page the window is sent to
// next gets WebKit's default again.
TEST_F(WindowShell, TheEmbeddedSplashIsDrawnWithoutTheGpuAndTheNextPageWithIt) {
  auto context = run_::inner(run_::splash_assets());
  ASSERT_TRUE(context.has_value()) << context.error();
  Site site("127.0.0.1", 0, {{"/shell", Site::html(std::string(REPORT) + "<script>report('shown')</script>")}});
  Asked asked;
  run_shell(platform::asset_url("index.html"), asked, [&](platform::AppHandle app) {
    EXPECT_TRUE(splash_reports(app, site, "requestAnimationFrame(()=>requestAnimationFrame(()=>fetch('" + site.base() +
                                              "/report?painted')))"));
    EXPECT_FALSE(web_content_draws_with_the_gpu()) << "the splash page is drawn with the GPU";
    app.navigate("main", site.base() + "/shell");
    EXPECT_TRUE(site.wait_count("/report?shown", 1));
    EXPECT_TRUE(wait_until(web_content_draws_with_the_gpu, 60s)) << "the page after the splash has no GPU drawing";
  }, nullptr, std::nullopt, std::move(*context));
}

// A page with frames from an outside host (one that answers, one that does not): the frames
// load in place, also after a navigation inside a frame and after a reload of the page, and
// neither the handler nor the browser hears of them.
TEST_F(WindowShell, FramesInsideAPageLoadInPlace) {
  Site outside("127.0.0.2", 0, {{"/frame", Site::html(std::string(REPORT) +
                                                  "<p>a map</p>"
                                                  "<script>report('frame-'+(location.search?'moved':'shown')).then(function(){"
                                                  "if(!location.search)location.href='/frame?moved'})</script>")}});
  std::string outside_frame = "http://127.0.0.2:" + std::to_string(outside.port()) + "/frame";
  SilentHost silent("127.0.0.3");
  Site inside("127.0.0.1", 0, {{"/framed", Site::html(std::string(REPORT) + "<script>report('loaded')</script><iframe src='" +
                                                   outside_frame + "'></iframe><iframe src='" + silent.url() + "/silent'></iframe>")}});
  test_support::OpenerStandIn opener;
  Asked asked{.decide = guard_navigation};
  std::string page = "http://127.0.0.1:" + std::to_string(inside.port()) + "/framed";
  run_shell(page, asked, [&](platform::AppHandle app) {
    EXPECT_TRUE(outside.wait_count("/report?frame-shown", 1));
    EXPECT_TRUE(outside.wait_count("/report?frame-moved", 1));
    app.evaluate_script("main", "location.reload()");
    EXPECT_TRUE(inside.wait_count("/report?loaded", 2));
    EXPECT_TRUE(outside.wait_count("/report?frame-shown", 2));
    EXPECT_TRUE(outside.wait_count("/report?frame-moved", 2));
  });
  EXPECT_TRUE(asked.seen(page));
  EXPECT_FALSE(asked.seen_part("127.0.0.2"));
  EXPECT_FALSE(asked.seen_part("127.0.0.3"));
  EXPECT_EQ(opener.opened(1, 2), std::vector<std::string>{});
}

// The window's own navigations to outside addresses, one after the other on one page, with the
// real guard: each is refused, the browser is asked once for it, and the page stays (it never
// loads again, nothing of the outside page is shown, and no error page replaces it).
TEST_F(WindowShell, OutsideNavigationsOfTheWindowGoToTheBrowserOnceAndThePageStays) {
  Site outside("127.0.0.2", 0, {{"/outside", Site::html(std::string(REPORT) + "<script>report('outside-shown')</script>")}});
  std::string away = "http://127.0.0.2:" + std::to_string(outside.port()) + "/outside";
  SilentHost silent_host("127.0.0.3");
  std::string silent = silent_host.url() + "/silent";
  Site inside("127.0.0.1", 0,
              {{"/page", Site::html(std::string(REPORT) + "<a id='link' href='" + away + "?link'>link</a>"
                                    "<a id='blank' target='_blank' href='" + away + "?blank'>new window</a>"
                                    "<a id='silent' href='" + silent + "'>silent</a>"
                                    "<a id='redirect' href='/redirect'>redirect</a>"
                                    "<form id='form' method='post' action='" + away + "?form'><input name='q' value='1'></form>"
                                    "<script>report('loaded');"
                                    
                                    "addEventListener('pagehide',function(){navigator.sendBeacon('/report?left')})</script>")},
               {"/redirect", {302, {{"Location", away + "?redirected"}}, {}}}});
  struct Case {
    std::string script;
    std::string opened;
  };
  const Case cases[] = {
      {"document.getElementById('link').click()", away + "?link"},
      {"location.href='" + away + "?script'", away + "?script"},
      {"document.getElementById('redirect').click()", away + "?redirected"},
      {"document.getElementById('silent').click()", silent},
      {"document.getElementById('form').submit()", away + "?form"},
      {"document.getElementById('blank').click()", away + "?blank"},
  };
  test_support::OpenerStandIn opener;
  Asked asked{.decide = guard_navigation};
  run_shell("http://127.0.0.1:" + std::to_string(inside.port()) + "/page", asked, [&](platform::AppHandle app) {
    ASSERT_TRUE(inside.wait_count("/report?loaded", 1));
    for (size_t i = 0; i < std::size(cases); ++i) {
      app.evaluate_script("main", cases[i].script);
      auto opened = opener.opened(i + 1, 15);
      ASSERT_EQ(opened.size(), i + 1) << cases[i].script;
      EXPECT_EQ(opened.back(), cases[i].opened);
      // The page is still there to answer.
      std::string alive = "/report?alive-" + std::to_string(i);
      app.evaluate_script("main", "report('alive-" + std::to_string(i) + "')");
      EXPECT_TRUE(inside.wait_count(alive, 1)) << cases[i].script;
    }
    // A late answer or failure of a refused load changes nothing either.
    std::this_thread::sleep_for(1500ms);
    app.evaluate_script("main", "report('alive-at-end')");
    EXPECT_TRUE(inside.wait_count("/report?alive-at-end", 1));
    EXPECT_EQ(inside.count("/report?loaded"), 1);
    EXPECT_EQ(inside.count("/report?left"), 0);
  });
  EXPECT_EQ(opener.opened(std::size(cases) + 1, 1).size(), std::size(cases));
  EXPECT_EQ(outside.count("/report?outside-shown"), 0);
}

// A page's request for a new window on an address the guard lets load (a preview opened "in
// its own window") opens in the user's browser, since the shell gives pages no second window;
// the page stays where it is.
TEST_F(WindowShell, AllowedNewWindowsOpenInTheBrowser) {
  Site inside("127.0.0.1", 0, {{"/page", Site::html(std::string(REPORT) +
                                                 "<a id='own' target='_blank' href='http://localhost:4272/preview/x/'>own</a>"
                                                 "<script>report('loaded')</script>")}});
  test_support::OpenerStandIn opener;
  Asked asked{.decide = guard_navigation};
  run_shell("http://127.0.0.1:" + std::to_string(inside.port()) + "/page", asked, [&](platform::AppHandle app) {
    ASSERT_TRUE(inside.wait_count("/report?loaded", 1));
    app.evaluate_script("main", "document.getElementById('own').click()");
    auto opened = opener.opened(1, 15);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "http://localhost:4272/preview/x/");
    app.evaluate_script("main", "report('alive')");
    EXPECT_TRUE(inside.wait_count("/report?alive", 1));
    EXPECT_EQ(inside.count("/report?loaded"), 1);
  });
}

// The window's origin script (how the shell page gets the control server's secret) reaches
// the top-level documents of its exact origin only: not a frame, not the same host on another
// port, not another host name on the same port, not a sandboxed document of that origin.
TEST_F(WindowShell, OriginScriptReachesOnlyTopDocumentsOfItsExactOrigin) {
  const std::string probe = std::string(REPORT) + "<script>report(document.title+'-'+(window.secret||'none'))</script>";
  auto page = [&](const std::string& name, const std::string& extra = "") {
    return Site::html("<title>" + name + "</title>" + probe + extra);
  };
  Site other("127.0.0.2", 0, {{"/framed", page("cross-frame")}, {"/top", page("other-host")}});
  Site second("127.0.0.1", 0, {{"/top", page("other-port")}});
  platform::http::Response sandboxed = page("sandboxed");
  sandboxed.headers.push_back({"Content-Security-Policy", "sandbox allow-scripts"});
  Site own("127.0.0.1", 0,
           {{"/top", page("top", "<iframe src='/framed'></iframe><iframe src='" + other.base() + "/framed'></iframe>")},
            {"/framed", page("same-frame")},
            {"/sandboxed", sandboxed},
            {"/named", page("localhost")}});
  Asked asked{.decide = [](const std::string&) { return true; }};
  platform::OriginScript script{own.base(), "Object.defineProperty(window, 'secret', {value: 's3cret'})"};
  run_shell(own.base() + "/top", asked, [&](platform::AppHandle app) {
    EXPECT_TRUE(own.wait_count("/report?top-s3cret", 1));
    EXPECT_TRUE(own.wait_count("/report?same-frame-none", 1));
    EXPECT_TRUE(other.wait_count("/report?cross-frame-none", 1));
    for (const auto& [address, site, report] : {std::tuple{own.base() + "/sandboxed", &own, "/report?sandboxed-none"},
                                                 {"http://localhost:" + std::to_string(own.port()) + "/named", &own,
                                                  "/report?localhost-none"},
                                                 {second.base() + "/top", &second, "/report?other-port-none"},
                                                 {other.base() + "/top", &other, "/report?other-host-none"},
                                                 {own.base() + "/top", &own, "/report?top-s3cret"}}) {
      app.evaluate_script("main", "location.href='" + address + "'");
      EXPECT_TRUE(site->wait_count(report, report == std::string("/report?top-s3cret") ? 2 : 1)) << address;
    }
  }, nullptr, script);
  EXPECT_EQ(own.count("/report?same-frame-s3cret") + own.count("/report?sandboxed-s3cret") +
                own.count("/report?localhost-s3cret") + other.count("/report?cross-frame-s3cret") +
                other.count("/report?other-host-s3cret") + second.count("/report?other-port-s3cret"),
            0);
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
