// The self-update task against a loopback HTTPS feed with archives signed by a real minisign
// key: up to date, a newer version installed, every way a download can be refused, the
// endpoint override, and the schedule with its pauses.
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/process.h"
#include "platform/update_facility.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/update_feed.h"

namespace fs = std::filesystem;

namespace {

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!feed.ok()) GTEST_SKIP() << "the loopback HTTPS feed could not be started";
    unsetenv("SORVANEL_UPDATE_URL");
    setenv("TMPDIR", temp.path().c_str(), 1);
    install_dir = place.path() / "sorvanel";
    fs::create_directories(install_dir / "resources");
    std::ofstream(install_dir / "sorvanel") << "#!/bin/sh\necho 0.1.5\n";
    fs::permissions(install_dir / "sorvanel", fs::perms::owner_all);
    std::ofstream(install_dir / "resources" / "marker") << "0.1.5";
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  platform::AppHandle app(std::uint64_t max_archive = 1 << 20) {
    platform::AppHandle handle;
    platform::UpdateSettings settings{.endpoints = {*platform::parse_url(feed.url("latest.json"))},
                                      .pubkey = feed.public_key(),
                                      .current_version = *platform::parse_semver("0.1.5"),
                                      .install_dir = install_dir,
                                      .platform_key = "linux-x86_64",
                                      .max_archive_bytes = max_archive};
    handle.manage(std::make_shared<platform::UpdateSettings>(settings));
    return handle;
  }

  void publish_manifest(const std::string& version, const std::string& signature) {
    nlohmann::json manifest = {{"version", version}, {"notes", "n"}, {"pub_date", "2026-12-01T00:00:00Z"},
                               {"platforms", {{"linux-x86_64", {{"url", feed.url("app.tar.gz")}, {"signature", test_support::UpdateFeed::base64(signature)}}}}}};
    feed.publish("latest.json", manifest.dump());
  }

  // One pass with its lines on standard error.
  std::pair<std::expected<bool, std::string>, std::string> pass(const platform::AppHandle& handle) {
    std::expected<bool, std::string> result = false;
    std::string lines = test_support::captured_stderr([&] { result = updater::check_and_install(handle); });
    return {result, lines};
  }

  std::string installed_version() {
    auto ran = platform::run({.program = (install_dir / "sorvanel").string()});
    return ran ? ran->out : "";
  }

  // Nothing but the installed folder beside it, nothing of the update in the temporary folder.
  void expect_no_leftovers() {
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(place.path())) beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"sorvanel"});
    for (const auto& entry : fs::directory_iterator(temp.path())) {
      EXPECT_TRUE(entry.path().filename().string().starts_with("sorvanel-test-")) << entry.path();  // the test's own
    }
  }

  test_support::UpdateFeed feed;
  test_support::TempDir place, temp;
  fs::path install_dir;
};

TEST_F(Update, UpToDate) {
  publish_manifest("0.1.5", feed.sign("x"));
  auto [result, lines] = pass(app());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(lines, "[sorvanel] up to date (0.1.5)\n");
  EXPECT_EQ(installed_version(), "0.1.5\n");
}

TEST_F(Update, NewerVersionIsInstalledAndStarts) {
  for (bool legacy : {false, true}) {
    std::string archive = test_support::app_archive(legacy ? "0.3.0" : "0.2.0");
    feed.publish("app.tar.gz", archive);
    publish_manifest(legacy ? "0.3.0" : "0.2.0", feed.sign(archive, legacy));
    auto [result, lines] = pass(app());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(*result);
    std::string from = legacy ? "0.1.5 -> 0.3.0" : "0.1.5 -> 0.2.0";
    std::string to = legacy ? "0.3.0" : "0.2.0";
    EXPECT_EQ(lines, "[sorvanel] update " + from + ": downloading\n[sorvanel] update " + to +
                         " installed; applies on next launch\n");
    EXPECT_EQ(installed_version(), to + "\n");
    EXPECT_EQ(test_support::read_file(install_dir / "resources" / "marker"), to);
    expect_no_leftovers();
  }
}

TEST_F(Update, RefusedDownloadsLeaveTheApplicationWhole) {
  std::string archive = test_support::app_archive("0.2.0");
  test_support::UpdateFeed other;
  ASSERT_TRUE(other.ok());
  feed.trust();
  std::string tampered = archive;
  tampered[tampered.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::optional<std::size_t> declared;
    std::uint64_t max_archive;
    const char* error_part;
  };
  const Case cases[] = {
      {"bad signature", archive, "untrusted comment: x\nnot a signature\n", {}, 1 << 20, "signature"},
      {"another key", archive, other.sign(archive), {}, 1 << 20, "another key"},
      {"tampered archive", tampered, feed.sign(archive), {}, 1 << 20, "does not match"},
      {"cut half-way", archive.substr(0, archive.size() / 2), feed.sign(archive), archive.size(), 1 << 20, "download"},
      {"oversized", archive, feed.sign(archive), {}, archive.size() / 2, "download"},
  };
  for (const Case& c : cases) {
    feed.publish("app.tar.gz", c.served, c.declared);
    publish_manifest("0.2.0", c.signature);
    auto [result, lines] = pass(app(c.max_archive));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.name << ": " << result.error();
    EXPECT_EQ(lines, "[sorvanel] update 0.1.5 -> 0.2.0: downloading\n") << c.name;
    EXPECT_EQ(installed_version(), "0.1.5\n") << c.name;
    expect_no_leftovers();
  }
}

TEST_F(Update, InvalidOverrideFailsWithTheParsersText) {
  publish_manifest("0.1.5", feed.sign("x"));
  for (const char* value : {"", "download/latest.json"}) {
    setenv("SORVANEL_UPDATE_URL", value, 1);
    auto [result, lines] = pass(app());
    ASSERT_FALSE(result.has_value()) << value;
    EXPECT_EQ(result.error(), platform::parse_url(value).error());
    EXPECT_EQ(lines, "");
  }
  unsetenv("SORVANEL_UPDATE_URL");
}

TEST_F(Update, ValidOverrideIsTheOnlyEndpoint) {
  publish_manifest("0.1.5", feed.sign("x"));
  platform::AppHandle handle;
  auto settings = *app().state<platform::UpdateSettings>();
  settings.endpoints = {*platform::parse_url("https://127.0.0.1:1/download/latest.json")};
  handle.manage(std::make_shared<platform::UpdateSettings>(settings));
  setenv("SORVANEL_UPDATE_URL", feed.url("latest.json").c_str(), 1);
  auto [result, lines] = pass(handle);
  unsetenv("SORVANEL_UPDATE_URL");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(lines, "[sorvanel] up to date (0.1.5)\n");
}

TEST(UpdateSchedule, PausesAfterEachOutcomeAndEndsAfterAnInstall) {
  std::vector<std::uint64_t> pauses;
  std::vector<std::expected<bool, std::string>> outcomes = {std::unexpected("no feed"), false, true};
  std::size_t next = 0;
  std::string lines = test_support::captured_stderr([&] {
    updater::run_schedule(
        platform::AppHandle(), [&](std::uint64_t seconds) { pauses.push_back(seconds); },
        [&](const platform::AppHandle&) { return outcomes.at(next++); });
  });
  EXPECT_EQ(pauses, (std::vector<std::uint64_t>{15, 1800, 21600}));
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(lines, "[sorvanel] update check failed: no feed\n");
}

TEST(UpdateSchedule, AsyncSleepWaitsOnItsOwnThread) {
  auto start = std::chrono::steady_clock::now();
  updater::async_sleep(1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
