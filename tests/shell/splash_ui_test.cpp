// The splash page's spinner in real Chromium (tests/shell/splash_ui.mjs): it turns once every
// 0.8 s in eight steps and stands still for whoever prefers reduced motion.
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>

#include "platform/process.h"

namespace fs = std::filesystem;

TEST(SplashUi, TheSpinnerTurnsInStepsAndStandsStillForReducedMotion) {
  const fs::path tests = fs::path(SORVANEL_TEST_DIR) / "shell";
  if (!fs::exists(tests / "node_modules/playwright-core")) {
    FAIL() << "playwright-core is missing: run scripts/setup.d/ui.sh (make test does)";
  }
  platform::Command node{.program = "node", .args = {(tests / "splash_ui.mjs").string()}};
  node.timeout = std::chrono::seconds(120);
  auto finished = platform::run(node);
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ(finished->exit_code, 0) << finished->out << finished->err;
  EXPECT_NE(finished->out.find("splash: passed"), std::string::npos) << finished->out;
}
