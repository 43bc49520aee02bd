#include "lib/run.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <pthread.h>
#include <thread>

#include "config/app_context.h"
#include "config/embedded.h"
#include "lib/engine.h"
#include "lib/locations.h"
#include "lib/navigation.h"
#include "lib/notebook.h"
#include "lib/splash_status.h"
#include "platform/known_dirs.h"
#include "platform/window_shell.h"
#include "publish/control_secret.h"
#include "publish/dev_servers.h"
#include "publish/server.h"
#include "updater/updater.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t CONTEXT_STACK = 8 * 1024 * 1024;
constexpr int CONTEXT_FAILED_STATUS = 101;
constexpr auto PORT_TAKEN_PAUSE = std::chrono::seconds(5);
constexpr int SPLASH_LOAD_TRIES = 120;  // of STATUS_REPEAT each: half a minute
constexpr auto STATUS_REPEAT = std::chrono::milliseconds(250);
// How long the window waits for the engine's launch (not for the engine to answer) at most.
constexpr auto ENGINE_LAUNCH_WAIT = std::chrono::milliseconds(500);
// How long the notebook kernel's start waits for the engine to answer at most. The two starts
// would otherwise share the cores of a small machine, and the splash page waits for the engine.
constexpr auto KERNEL_START_HOLD = std::chrono::seconds(2);

[[noreturn]] void stop_process(const std::string& message, int status = 1) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(status);
}

// Builds the application context on a thread with an 8 MiB stack and waits for it.
std::expected<platform::AppContext, std::string> context_on_big_stack(platform::EmbeddedAssets assets) {
  struct Work {
    platform::EmbeddedAssets assets;
    std::optional<std::expected<platform::AppContext, std::string>> result;
  } work{std::move(assets), std::nullopt};
  auto body = [](void* data) -> void* {
    auto* work = static_cast<Work*>(data);
    try {
      work->result = run_::inner(std::move(work->assets));
    } catch (const std::exception& e) {
      work->result = std::unexpected(std::string(e.what()));
    }
    return nullptr;
  };
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, CONTEXT_STACK);
  pthread_t thread;
  int failed = pthread_create(&thread, &attributes, body, &work);
  pthread_attr_destroy(&attributes);
  if (failed) stop_process("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*work.result);
}

template <class F>
void spawn_thread(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    stop_process("failed to spawn thread");
  }
}

// Creates a folder with its parents; an error when it is not there afterwards.
std::expected<void, std::string> make_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (!fs::is_directory(path)) return std::unexpected("cannot create " + path.string() + ": " + ec.message());
  return {};
}

// The shell bundle in the resources, else the one in the source checkout (a development run).
fs::path shell_directory() {
  std::error_code ec;
  fs::path bundled = lib::resource_directory() / "shell-dist";
  if (fs::is_directory(bundled, ec)) return bundled;
  return fs::path(SORVANEL_SOURCE_RESOURCES) / "shell-dist";
}

// The kernel script in the resources, else the one in the source checkout (a development run).
// The interpreter is another program: it gets the script's real path.
fs::path kernel_script() {
  std::error_code ec;
  fs::path bundled = lib::resource_directory() / "notebook-kernel" / "kernel.py";
  if (fs::is_regular_file(bundled, ec)) return platform::real_path(bundled);
  return fs::path(SORVANEL_SOURCE_RESOURCES) / "notebook-kernel" / "kernel.py";
}

// The kernel works in the user's home folder; in the engine's data folder when there is none.
fs::path kernel_working_directory(const fs::path& engine_data) {
  const char* home = std::getenv("HOME");
  if (home && fs::path(home).is_absolute()) return home;
  return engine_data;
}

// Launches the engine on a thread of its own before the window exists: the engine takes the
// longest of all to come up, and the window's and the web view's start would otherwise come
// first. The launch itself takes some tens of milliseconds, and loading the window shell beside
// it would hold it up (a new thread waits while a library loads), so this waits for the launch,
// for half a second at most. The engine-start thread takes the outcome from Engine. Without a
// configuration folder nothing begins; setup then fails with the reason.
void begin_engine_start(const platform::AppHandle& app) {
  auto engine = app.state<Engine>();
  fs::path data_dir = lib::data_directory();
  if (!engine || !data_dir.is_absolute()) return;
  auto started = std::make_shared<std::promise<bool>>();
  engine->first_start = started->get_future().share();
  spawn_thread([app, engine, data_dir, started] {
    std::lock_guard serial(engine->restarts);
    fs::path engine_config = data_dir / "engine-config";
    fs::path engine_data = data_dir / "engine-data";
    bool folders = make_folder(engine_config) && make_folder(engine_data);
    started->set_value(folders && start_engine(app, data_dir, engine_config, engine_data));
  });
  (void)engine->first_start.wait_for(ENGINE_LAUNCH_WAIT);
}

// Whether a launched engine is stored: when its launch failed, nothing of ours will answer.
bool engine_launched(const platform::AppHandle& app) {
  auto engine = app.state<Engine>();
  if (!engine) return false;
  std::lock_guard lock(engine->lock);
  return engine->child.has_value();
}

void stop_children(platform::AppHandle& app) {
  if (auto engine = app.state<Engine>()) stop_engine(*engine);
  if (auto kernel = app.state<Kernel>()) stop_kernel(*kernel);
  publish::stop_dev_servers();
}

}  // namespace

void run() {
  // The control server's secret is fixed before anything else starts, and so is the folder the
  // program runs from, before an update can move it.
  (void)publish::api_token();
  (void)platform::program_folder();
  platform::AppBuilder builder;
  builder.facility(platform::Facility::opener)
      .facility(platform::Facility::dialog)
      .facility(platform::Facility::updater)
      .manage(std::make_shared<Engine>())
      .manage(std::make_shared<Kernel>())
      .setup(run_::setup)
      .on_window_event(run_::on_window_event);
  begin_engine_start(builder.handle());
  auto context = context_on_big_stack(run_::splash_assets());
  if (!context) {
    stop_process("the generated application context failed during its creation: " + context.error(),
                 CONTEXT_FAILED_STATUS);
  }
  auto app = builder.build(std::move(*context));
  if (!app) stop_process("error while building Sorvanel: " + app.error());
  app->run(run_::on_run_event);
}

namespace run_ {

platform::Menu menu_bar() {
  platform::MenuItem notebook{.id = OPEN_NOTEBOOK_ID, .text = "Open Notebook", .enabled = true};
  platform::Menu menu = platform::Menu::default_for_platform();
  menu.append({"Tools", {notebook}});
  return menu;
}

std::expected<void, std::string> setup(platform::AppHandle& app) {
  spawn_thread([app] { updater::spawn(app); });

  auto window = app.create_window({.label = "main",
                                   .url = platform::asset_url("index.html"),
                                   .title = "Sorvanel",
                                   .width = 1180,
                                   .height = 800,
                                   .min_width = 900,
                                   .min_height = 600,
                                   .centered = true,
                                   // Closing the main window quits; while the shell builds a
                                   // page or the agent answers, the user is asked first.
                                   .quit_question = platform::QuitQuestion{
                                       .text = "Quit while Sorvanel is working?",
                                       .detail = "A page is being built or the agent is answering. Quitting "
                                                 "stops it before it has finished."},
                                   .closing_quits = true,
                                   .on_navigation = guard_navigation,
                                   // The shell page alone gets the control server's secret.
                                   .origin_script = platform::OriginScript{publish::shell_origin(),
                                                                           publish::token_script()}});
  if (!window) return window;

  fs::path data_dir = lib::data_directory();
  if (!data_dir.is_absolute()) return std::unexpected("no configuration folder: HOME is not set");
  fs::path engine_config = data_dir / "engine-config";
  fs::path engine_data = data_dir / "engine-data";
  if (auto made = make_folder(engine_config); !made) return made;
  if (auto made = make_folder(engine_data); !made) return made;

  publish::start(data_dir, shell_directory(), app);

  // Set by the engine thread once the engine answers or nothing of ours will; a promise dropped
  // unset (the engine thread never runs) releases the kernel's start as well.
  std::promise<void> engine_settled;
  std::shared_future<void> settled = engine_settled.get_future().share();
  fs::path kernel_dir = kernel_working_directory(engine_data);
  fs::path script = kernel_script();
  std::error_code ec;
  if (fs::is_regular_file(script, ec)) {
    spawn_thread([app, script, kernel_dir, settled] {
      (void)settled.wait_for(KERNEL_START_HOLD);
      kernel_thread(app, script, kernel_dir);
    });
  }

  if (auto menu = app.set_menu(menu_bar(), on_menu_event); !menu) return menu;

  spawn_thread([app, data_dir, engine_config, engine_data, engine_settled = std::move(engine_settled)]() mutable {
    engine_thread(app, data_dir, engine_config, engine_data, std::move(engine_settled));
  });
  return {};
}

void engine_thread(platform::AppHandle app, fs::path data_dir, fs::path engine_config, fs::path engine_data,
                   std::promise<void> engine_settled) {
  auto engine = app.state<Engine>();
  bool claimed = engine && engine->first_start.valid() ? engine->first_start.get()
                                                       : start_engine(app, data_dir, engine_config, engine_data);
  const bool awaited = claimed && engine_launched(app);
  if (!awaited) engine_settled.set_value();
  if (claimed) {
    // The engine wait only holds the splash page until the engine answers.
    (void)wait_for_port("127.0.0.1", ENGINE_PORT, 100);
    if (awaited) engine_settled.set_value();
  } else {
    // Another program holds the port: say so where the user looks, long enough to be read
    // once the splash page is up (on a busy machine it can take a while to appear).
    for (int tries = 0; tries < SPLASH_LOAD_TRIES && !app.page_loaded("main"); ++tries) {
      std::this_thread::sleep_for(STATUS_REPEAT);
    }
    for (auto shown = std::chrono::milliseconds(0); shown < PORT_TAKEN_PAUSE; shown += STATUS_REPEAT) {
      set_status(app, ENGINE_PORT_TAKEN_TEXT);
      std::this_thread::sleep_for(STATUS_REPEAT);
    }
  }
  if (wait_for_port("127.0.0.1", publish::CONTROL_PORT, 60)) {
    app.navigate("main", SHELL_ADDRESS);
  } else {
    set_status(app, ENGINE_FAILED_TEXT);
  }
}

// Only the main window's end stops the children: closing the notebook window leaves the engine
// and the kernel running, so the notebook can be opened again.
void on_window_event(platform::AppHandle& app, const std::string& label, platform::WindowEvent event) {
  if (event == platform::WindowEvent::destroyed && label == "main") stop_children(app);
}

void on_run_event(platform::AppHandle& app, platform::RunEvent event) {
  if (event == platform::RunEvent::exit) stop_children(app);
}

}  // namespace run_
