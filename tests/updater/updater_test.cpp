// The self-update task against a loopback HTTPS feed with archives signed by a real minisign
// key: up to date, a newer version installed (the old folder kept until the next start), every
// way a download, a signed release or an archive's entries can be refused, downloads stopped at
// their limit while they arrive, the endpoint override, and the schedule with its pauses.
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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
    make_installed_folder();
  }

  // Version 0.1.5 installed, a script that prints it and a resource that names it.
  void make_installed_folder() {
    fs::remove_all(install_dir);
    fs::create_directories(install_dir / "resources");
    std::ofstream(install_dir / "sorvanel") << "#!/bin/sh\necho 0.1.5\n";
    fs::permissions(install_dir / "sorvanel", fs::perms::owner_all);
    std::ofstream(install_dir / "resources" / "marker") << "0.1.5";
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  platform::AppHandle app(std::uint64_t max_archive = 1 << 20, std::uint64_t max_unpacked = 1 << 20) {
    platform::AppHandle handle;
    platform::UpdateSettings settings{.endpoints = {*platform::parse_url(feed.url("latest.json"))},
                                      .pubkey = feed.public_key(),
                                      .current_version = *platform::parse_semver("0.1.5"),
                                      .install_dir = install_dir,
                                      .platform_key = "linux-x86_64",
                                      .max_archive_bytes = max_archive,
                                      .max_unpacked_bytes = max_unpacked};
    handle.manage(std::make_shared<platform::UpdateSettings>(settings));
    return handle;
  }

  void publish_manifest(const std::string& version, const std::string& signature,
                        const std::string& archive_url = "") {
    std::string url = archive_url.empty() ? feed.url("app.tar.gz") : archive_url;
    std::string signature_text = test_support::UpdateFeed::base64(signature);
    nlohmann::json manifest = {{"version", version}, {"notes", "n"}, {"pub_date", "2026-12-01T00:00:00Z"},
                               {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature_text}}}}}};
    feed.publish("latest.json", manifest.dump());
  }

  // The signature that a release of `version` for this platform carries.
  std::string release_signature(const std::string& archive, const std::string& version, bool legacy = false) {
    return feed.sign(archive, platform::release_comment(version, "linux-x86_64"), legacy);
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

  std::vector<std::string> beside_install() {
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(place.path())) beside.push_back(entry.path().filename().string());
    std::sort(beside.begin(), beside.end());
    return beside;
  }

  // Nothing of the update in the temporary folder.
  void expect_temporary_folder_clean() {
    for (const auto& entry : fs::directory_iterator(temp.path())) {
      EXPECT_TRUE(entry.path().filename().string().starts_with("sorvanel-test-")) << entry.path();  // the test's own
    }
  }

  // Nothing but the installed folder beside it, nothing of the update in the temporary folder.
  void expect_no_leftovers() {
    EXPECT_EQ(beside_install(), std::vector<std::string>{"sorvanel"});
    expect_temporary_folder_clean();
  }

  // A refused pass: its error, the downloading line alone, and the application as it was.
  void expect_refused(const std::expected<bool, std::string>& result, const std::string& lines,
                      const std::string& error_part, const std::string& name) {
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_NE(result.error().find(error_part), std::string::npos) << name << ": " << result.error();
    EXPECT_EQ(lines, "[sorvanel] update 0.1.5 -> 0.2.0: downloading\n") << name;
    EXPECT_EQ(installed_version(), "0.1.5\n") << name;
    expect_no_leftovers();
  }

  test_support::UpdateFeed feed;
  test_support::TempDir place, temp;
  fs::path install_dir;
};

TEST_F(Update, UpToDate) {
  publish_manifest("0.1.5", feed.sign("x", ""));
  auto [result, lines] = pass(app());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(lines, "[sorvanel] up to date (0.1.5)\n");
  EXPECT_EQ(installed_version(), "0.1.5\n");
}

// The folder the running program started from stays, hidden beside the new one, until the next
// start removes it.
TEST_F(Update, NewerVersionIsInstalledAndStartsWhileTheOldFolderStaysUntilTheNextStart) {
  for (bool legacy : {false, true}) {
    std::string version = legacy ? "0.3.0" : "0.2.0";
    std::string archive = test_support::app_archive(version);
    feed.publish("app.tar.gz", archive);
    publish_manifest(version, release_signature(archive, version, legacy));
    auto [result, lines] = pass(app());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(*result);
    std::string from = legacy ? "0.1.5 -> 0.3.0" : "0.1.5 -> 0.2.0";
    std::string to = legacy ? "0.3.0" : "0.2.0";
    EXPECT_EQ(lines, "[sorvanel] update " + from + ": downloading\n[sorvanel] update " + to +
                         " installed; applies on next launch\n");
    EXPECT_EQ(installed_version(), to + "\n");
    EXPECT_EQ(test_support::read_file(install_dir / "resources" / "marker"), to);

    std::vector<std::string> beside = beside_install();
    ASSERT_EQ(beside.size(), 2u);
    EXPECT_TRUE(beside[0].starts_with(".sorvanel.update-")) << beside[0];
    EXPECT_EQ(beside[1], "sorvanel");
    fs::path retired = place.path() / beside[0] / "sorvanel";
    EXPECT_EQ(test_support::read_file(retired / "resources" / "marker"), "0.1.5");
    EXPECT_EQ(platform::run({.program = (retired / "sorvanel").string()})->out, "0.1.5\n");
    expect_temporary_folder_clean();

    platform::remove_retired_folders(install_dir);
    expect_no_leftovers();
    EXPECT_EQ(installed_version(), to + "\n");
    make_installed_folder();
  }
}

// Whether `folder` can be locked exclusively right now, tried by another program.
bool lockable_elsewhere(const fs::path& folder) {
  auto tried = platform::run({.program = "flock", .args = {"-n", "-x", folder.string(), "true"}});
  return tried && tried->ok();
}

// A retired folder stays while a program still runs from the old folder in it (the shared lock
// every program holds on its folder) or while an update still unpacks into it (an exclusive
// one); a start made meanwhile removed it before, under the running program. Once let go, the
// next start removes it.
TEST_F(Update, ARetiredFolderStillInUseStaysUntilLetGo) {
  std::string archive = test_support::app_archive("0.2.0");
  feed.publish("app.tar.gz", archive);
  publish_manifest("0.2.0", release_signature(archive, "0.2.0"));
  ASSERT_TRUE(pass(app()).first.value_or(false));
  std::vector<std::string> beside = beside_install();
  ASSERT_EQ(beside.size(), 2u);
  fs::path retired = place.path() / beside[0];
  struct Holder {
    const char* who;
    fs::path folder;
    const char* mode;
  };
  for (const Holder& holder : {Holder{"a program running from the old folder", retired / "sorvanel", "-s"},
                               Holder{"an update unpacking", retired, "-x"}}) {
    auto held = platform::spawn({.program = "flock", .args = {"-o", holder.mode, holder.folder.string(), "sleep", "600"}});
    ASSERT_TRUE(held.has_value()) << holder.who;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         lockable_elsewhere(holder.folder) && std::chrono::steady_clock::now() < until;) {
    }
    ASSERT_FALSE(lockable_elsewhere(holder.folder)) << holder.who;
    platform::remove_retired_folders(install_dir);
    EXPECT_TRUE(fs::exists(retired / "sorvanel" / "resources" / "marker")) << holder.who;
    kill(held->pid, SIGKILL);
    platform::wait_child(held->pid);
  }
  platform::remove_retired_folders(install_dir);
  expect_no_leftovers();
  EXPECT_EQ(installed_version(), "0.2.0\n");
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
      {"another key", archive, other.sign(archive, platform::release_comment("0.2.0", "linux-x86_64")), {}, 1 << 20,
       "another key"},
      {"tampered archive", tampered, release_signature(archive, "0.2.0"), {}, 1 << 20, "does not match"},
      {"cut half-way", archive.substr(0, archive.size() / 2), release_signature(archive, "0.2.0"), archive.size(),
       1 << 20, "download"},
      {"oversized", archive, release_signature(archive, "0.2.0"), {}, archive.size() / 2, "download"},
  };
  for (const Case& c : cases) {
    feed.publish("app.tar.gz", c.served, c.declared);
    publish_manifest("0.2.0", c.signature);
    auto [result, lines] = pass(app(c.max_archive));
    expect_refused(result, lines, c.error_part, c.name);
  }
}

// A genuine release of another version or platform does not pass for the one the manifest offers.
TEST_F(Update, SignatureMustNameTheOfferedVersionAndPlatform) {
  std::string archive = test_support::app_archive("0.2.0");
  feed.publish("app.tar.gz", archive);
  struct Case {
    const char* name;
    std::string comment;
    const char* error_part;  // nullptr: installed
  };
  const Case cases[] = {
      {"an older version", "sorvanel 0.1.0 linux-x86_64", "is for \"sorvanel 0.1.0 linux-x86_64\""},
      {"the running version", "sorvanel 0.1.5 linux-x86_64", "not for \"sorvanel 0.2.0 linux-x86_64\""},
      {"another platform", "sorvanel 0.2.0 linux-aarch64", "is for \"sorvanel 0.2.0 linux-aarch64\""},
      {"minisign's own comment", "", "is for \"timestamp:"},
      {"more after the platform", "sorvanel 0.2.0 linux-x86_64 2026-12-01T00:00:00Z", "not for"},
      {"the version and platform offered", "sorvanel 0.2.0 linux-x86_64", nullptr},
  };
  for (const Case& c : cases) {
    publish_manifest("0.2.0", feed.sign(archive, c.comment));
    auto [result, lines] = pass(app());
    if (c.error_part) {
      expect_refused(result, lines, c.error_part, c.name);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(installed_version(), "0.2.0\n");
  }
}

// Whoever hands the facility an update, a version that is not newer is never fetched or installed.
TEST_F(Update, VersionNotNewerThanTheRunningOneIsRefusedBeforeItsDownload) {
  std::string archive = test_support::app_archive("0.1.4");
  test_support::ChunkedSource source(64 << 20);
  ASSERT_TRUE(source.ok());
  for (const char* version : {"0.1.4", "0.1.5", "0.1.5+other-build"}) {
    platform::Update update{.current_version = "0.1.5", .version = version, .url = source.url("app.tar.gz"),
                            .signature = test_support::UpdateFeed::base64(release_signature(archive, version))};
    auto updater = platform::updater_builder(app())->build();
    ASSERT_TRUE(updater.has_value()) << updater.error();
    auto installed = updater->download_and_install(update, {}, {});
    ASSERT_FALSE(installed.has_value()) << version;
    EXPECT_EQ(installed.error(), "the update's version " + std::string(version) + " is not newer than 0.1.5");
    EXPECT_EQ(installed_version(), "0.1.5\n");
    expect_no_leftovers();
  }
  EXPECT_EQ(source.sent_when_closed(), 0u);
}

// A server that sends no length is stopped at the limit: the manifest at 1 MiB, the archive
// at its own limit, which it never passes on disk either.
TEST_F(Update, DownloadsWithoutALengthStopAtTheirLimitWhileArriving) {
  const std::uint64_t huge = std::uint64_t(800) << 20;
  const std::uint64_t bound = std::uint64_t(32) << 20;  // the limit plus what socket buffers hold
  {
    test_support::ChunkedSource source(huge);
    ASSERT_TRUE(source.ok());
    setenv("SORVANEL_UPDATE_URL", source.url("latest.json").c_str(), 1);
    auto [result, lines] = pass(app());
    unsetenv("SORVANEL_UPDATE_URL");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "cannot fetch the update manifest from " + source.url("latest.json") +
                                  ": more than 1048576 bytes");
    EXPECT_EQ(lines, "");
    EXPECT_LT(source.sent_when_closed(), bound);
  }
  {
    const std::uint64_t limit = 4 << 20;
    test_support::ChunkedSource source(huge);
    ASSERT_TRUE(source.ok());
    publish_manifest("0.2.0", release_signature("x", "0.2.0"), source.url("app.tar.gz"));
    std::uint64_t reported = 0, largest_on_disk = 0;
    auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t>) {
      reported += chunk;
      for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
        if (entry.is_regular_file()) largest_on_disk = std::max<std::uint64_t>(largest_on_disk, entry.file_size());
      }
    };
    auto updater = platform::updater_builder(app(limit))->build();
    ASSERT_TRUE(updater.has_value()) << updater.error();
    auto update = updater->check();
    ASSERT_TRUE(update.has_value() && update->has_value());
    auto installed = updater->download_and_install(**update, on_chunk, {});
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "cannot download the update: more than 4194304 bytes");
    EXPECT_GT(reported, 0u);
    EXPECT_LE(reported, limit);
    EXPECT_LE(largest_on_disk, limit);
    EXPECT_LT(source.sent_when_closed(), bound);
    EXPECT_EQ(installed_version(), "0.1.5\n");
    expect_no_leftovers();
  }
}

// What a signed archive may hold: no device node or pipe, no set-user-id or set-group-id bit,
// nothing writable by everyone, and no more than the unpacked limit in all.
TEST_F(Update, ArchiveEntriesAreJudgedBeforeAnythingIsUnpacked) {
  using Entry = test_support::CraftedEntry;
  const std::size_t limit = 1 << 20;
  struct Case {
    const char* name;
    std::vector<Entry> extra;
    const char* error_part;  // nullptr: installed
  };
  const Case cases[] = {
      {"character device", {{.name = "sorvanel/null", .kind = 'c', .mode = 0666}}, "holds a device node: sorvanel/null"},
      {"named pipe", {{.name = "sorvanel/pipe", .kind = 'p'}}, "holds a named pipe: sorvanel/pipe"},
      {"set-user-id file", {{.name = "sorvanel/helper", .mode = 04755, .size = 3}},
       "holds a set-user-id entry: sorvanel/helper"},
      {"set-group-id file", {{.name = "sorvanel/helper", .mode = 02755, .size = 3}},
       "holds a set-group-id entry: sorvanel/helper"},
      {"file writable by everyone", {{.name = "sorvanel/open", .mode = 0666, .size = 3}},
       "holds an entry writable by everyone: sorvanel/open"},
      {"folder writable by everyone", {{.name = "sorvanel/shared", .kind = 'd', .mode = 0777}},
       "holds an entry writable by everyone: sorvanel/shared"},
      {"more than the unpacked limit in all",
       {{.name = "sorvanel/a", .size = limit / 2}, {.name = "sorvanel/b", .size = limit / 2}},
       "unpacks to more than 1048576 bytes"},
      // Every entry takes at least one 4 KiB block: 256 of them fill the limit.
      {"empty folders beyond the limit", {{.name = "sorvanel/d", .kind = 'd', .mode = 0755, .copies = 300}},
       "unpacks to more than 1048576 bytes"},
      {"small files beyond the limit", {{.name = "sorvanel/f", .size = 1, .copies = 300}},
       "unpacks to more than 1048576 bytes"},
      {"absolute member name", {{.name = "/sorvanel/evil", .size = 3}}, "holds an absolute member name: /sorvanel/evil"},
      {"absolute folder name", {{.name = "//tmp", .kind = 'd', .mode = 0755}}, "holds an absolute member name: //tmp"},
      {"member name with ..", {{.name = "sorvanel/../evil", .size = 3}},
       "holds a member name with \"..\": sorvanel/../evil"},
      {"member name that is ..", {{.name = "..", .kind = 'd', .mode = 0755}}, "holds a member name with \"..\": .."},
      {"files, a link and a hard link within the limit",
       {{.name = "sorvanel/a", .size = limit / 4}, {.name = "sorvanel/link", .kind = 'l', .mode = 0777, .target = "a"},
        {.name = "sorvanel/same", .kind = 'h', .target = "sorvanel/a"}},
       nullptr},
  };
  for (const Case& c : cases) {
    std::string archive = test_support::crafted_archive("0.2.0", c.extra);
    ASSERT_FALSE(archive.empty()) << c.name;
    feed.publish("app.tar.gz", archive);
    publish_manifest("0.2.0", release_signature(archive, "0.2.0"));
    auto [result, lines] = pass(app(1 << 20, limit));
    if (c.error_part) {
      expect_refused(result, lines, std::string("the update archive ") + c.error_part, c.name);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(installed_version(), "0.2.0\n");
    EXPECT_EQ(fs::read_symlink(install_dir / "link"), "a");
    EXPECT_EQ(fs::hard_link_count(install_dir / "same"), 2u);
  }
}

// A small signed archive of 300,000 empty folders (each header compresses to a few bytes) would
// take over 1 GiB of the disk's blocks and its inodes: with the real limits it is refused, before
// anything is unpacked, and nothing is installed or left behind.
TEST_F(Update, AnArchiveOfCountlessEmptyFoldersIsRefusedWithTheRealLimits) {
  platform::UpdateSettings defaults;
  std::string archive =
      test_support::crafted_archive("0.2.0", {{.name = "sorvanel/d", .kind = 'd', .mode = 0755, .copies = 300000}});
  ASSERT_FALSE(archive.empty());
  ASSERT_LT(archive.size(), std::size_t{8} << 20);
  feed.publish("app.tar.gz", archive);
  publish_manifest("0.2.0", release_signature(archive, "0.2.0"));
  auto [result, lines] = pass(app(std::uint64_t{8} << 20, defaults.max_unpacked_bytes));
  expect_refused(result, lines, "the update archive holds more than 100000 entries", "300,000 empty folders");
  EXPECT_EQ(defaults.max_archive_entries, 100000u);
  EXPECT_EQ(defaults.max_unpacked_bytes, std::uint64_t{1} << 30);
}

TEST_F(Update, InvalidOverrideFailsWithTheParsersText) {
  publish_manifest("0.1.5", feed.sign("x", ""));
  for (const char* value : {"", "download/latest.json"}) {
    setenv("SORVANEL_UPDATE_URL", value, 1);
    auto [result, lines] = pass(app());
    ASSERT_FALSE(result.has_value()) << value;
    EXPECT_EQ(result.error(), platform::parse_url(value).error());
    EXPECT_EQ(lines, "");
  }
  unsetenv("SORVANEL_UPDATE_URL");
}

// An override that is not valid UTF-8 is no override: the configured endpoint is asked.
TEST_F(Update, OverrideThatIsNotUtf8IsIgnored) {
  publish_manifest("0.1.5", feed.sign("x", ""));
  for (const char* value : {"https://127.0.0.1:1/\xff/latest.json", "\xc3"}) {
    setenv("SORVANEL_UPDATE_URL", value, 1);
    auto [result, lines] = pass(app());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_EQ(lines, "[sorvanel] up to date (0.1.5)\n");
  }
  unsetenv("SORVANEL_UPDATE_URL");
}

TEST_F(Update, ValidOverrideIsTheOnlyEndpoint) {
  publish_manifest("0.1.5", feed.sign("x", ""));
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
