// The real executable: a development server started through the preview route ends with the
// application, whichever way it is told to stop.
#include <csignal>
#include <gtest/gtest.h>

#include "support/desktop.h"
#include "support/http_client.h"
#include "support/processes.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {


// A project with a dev script that serves on loopback and announces its address.
fs::path dev_project(const fs::path& home, const std::string& name) {
  fs::path folder = home / ".config/nl.sorvanel.app/projects" / name;
  write_text(folder / "package.json", R"({"scripts":{"dev":"node dev.js"}})");
  write_text(folder / "node_modules/.keep", "");
  write_text(folder / "dev.js",
             "const server = require('http').createServer((q, r) => r.end('hi'));\n"
             "server.listen(0, '127.0.0.1', () => console.log('http://localhost:' + server.address().port + '/'));\n");
  return folder;
}

class DevServerShutdown : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
  }
  VirtualDisplay display;
  FakeEngine engine;
};

TEST_P(DevServerShutdown, StopsTheServerWithTheApplication) {
  // Confined as users run it: the sandbox's own process namespace ends everything inside it.
  DesktopApp app(display, engine, {{"SORVANEL_NO_SANDBOX", "0"}});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.wait_log(SHELL_LOADED, 90)) << app.log();
  fs::path folder = dev_project(app.home(), "site");
  auto answer = http_post("/api/preview", R"({"project":"site"})");
  ASSERT_EQ(answer.status, 200) << answer.body << app.log();
  ASSERT_NE(answer.body.find("http://localhost:"), std::string::npos) << answer.body << app.log();
  ASSERT_FALSE(processes_working_in(folder).empty());

  kill(app.pid(), GetParam());
  app.wait_exit(15);
  EXPECT_TRUE(no_process_left_in(folder));
}

INSTANTIATE_TEST_SUITE_P(Signals, DevServerShutdown, testing::Values(SIGTERM, SIGINT, SIGKILL),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
