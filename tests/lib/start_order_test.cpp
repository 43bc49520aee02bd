// Start-up's order: the engine thread tells when the engine has settled, which the notebook
// kernel's start waits for, so that the two starts do not share a small machine's cores.
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "lib/engine.h"
#include "lib/run.h"
#include "platform/app_handle.h"
#include "publish/server.h"
#include "support/loopback_ports.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using test_support::PortListener;

TEST(EngineThread, SettlesWhenTheEngineAnswersOrAtOnceWhenNoneWasLaunched) {
  // The control server answers, so the thread ends right after the engine's wait.
  PortListener control_server(publish::CONTROL_PORT);
  ASSERT_TRUE(control_server.listening);
  struct Case {
    const char* name;
    bool launched;  // a launched engine is stored; without one, its launch failed
  };
  for (const Case& c : {Case{"a launched engine: once it answers", true}, Case{"a launch that failed: at once", false}}) {
    test_support::TempDir dir;
    platform::AppHandle app;
    auto engine = std::make_shared<Engine>();
    std::promise<bool> claimed;
    claimed.set_value(true);  // start-up's launch got the engine's port
    engine->first_start = claimed.get_future().share();
    if (c.launched) engine->child = platform::Child{};
    app.manage(engine);

    std::promise<void> settle;
    std::future<void> settled = settle.get_future();
    std::thread thread(run_::engine_thread, app, dir.path(), dir / "engine-config", dir / "engine-data",
                       std::move(settle));
    // Nothing answers on the engine's port until the listener below; the thread would keep
    // trying for half a minute.
    if (c.launched) EXPECT_EQ(settled.wait_for(1s), std::future_status::timeout) << c.name;
    else EXPECT_EQ(settled.wait_for(20s), std::future_status::ready) << c.name;
    PortListener engine_port(ENGINE_PORT);  // answers, which also ends the thread's own wait
    ASSERT_TRUE(engine_port.listening);
    EXPECT_EQ(settled.wait_for(20s), std::future_status::ready) << c.name;
    thread.join();
  }
}
