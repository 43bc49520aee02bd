// The packages a user installs, as `make package` builds them (one build of each, shared by
// these tests): the Debian package checked with dpkg-deb and lintian and installed into a
// throwaway root, the portable archive unpacked into a folder of the user's own, both started
// under Xvfb; and the release script, whose manifest and signature the real update facility
// accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/app_context.h"
#include "platform/minisign.h"
#include "platform/process.h"
#include "platform/update_facility.h"
#include "support/desktop.h"
#include "support/http_client.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/test_user.h"
#include "support/update_feed.h"
#include "updater/updater.h"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

const fs::path PACKAGES = SORVANEL_BUILD_DIR "/tests/packages";
const fs::path RELEASE_SCRIPT = SORVANEL_SOURCE_DIR "/scripts/release.py";
constexpr const char* APP_ID = "nl.sorvanel.app";
constexpr const char* SHELL_TEXT = "Account & GitLab";  // the real shell's navigation, in the window

// What the application folder holds beside its executable, wherever it is put.
const char* const APP_FILES[] = {"sorvanel", "sorvanel-pdf-text", "libsorvanel-window.so", "resources/shell-dist/index.html", "resources/notebook-kernel/kernel.py",
                                 "resources/icons/32x32.png", "binaries/opencode"};

platform::Finished ran(platform::Command command, std::chrono::minutes limit = std::chrono::minutes(3)) {
  command.timeout = limit;
  auto finished = platform::run(command);
  if (!finished) return {.err = finished.error()};
  return *finished;
}

std::string output(const std::string& program, const std::vector<std::string>& args) {
  return ran({.program = program, .args = args}).out;
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::string app_version() {
  auto context = run_::inner({});
  return context ? context->package.version.text() : "no version: " + context.error();
}

fs::path portable_archive() { return PACKAGES / ("sorvanel-" + app_version() + "-" + platform::platform_key() + ".tar.gz"); }

fs::path debian_package() {
  return PACKAGES / ("sorvanel-app_" + app_version() + "_" + trimmed(output("dpkg", {"--print-architecture"})) + ".deb");
}

// Names of a folder's entries, sorted.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The application folder has everything it needs, and the engine link the program looks for.
void expect_application_folder(const fs::path& app) {
  for (const char* file : APP_FILES) EXPECT_TRUE(fs::is_regular_file(app / file)) << app / file;
  EXPECT_EQ(access((app / "sorvanel").c_str(), X_OK), 0);
  EXPECT_EQ(access((app / "sorvanel-pdf-text").c_str(), X_OK), 0);
  EXPECT_EQ(access((app / "binaries" / "opencode").c_str(), X_OK), 0);
  EXPECT_EQ(fs::read_symlink(app / "opencode"), "binaries/opencode");
}

// The macOS and Windows icons are left to those platforms' bundles.
bool other_platforms_icon(const std::string& path) { return path.ends_with(".icns") || path.ends_with(".ico"); }

// Whether this machine has a package that satisfies one dependency: "name", "name (>= 1.2)"
// or alternatives "a | b".
bool satisfied(const std::string& dependency) {
  static const std::regex one(R"(\s*([a-z0-9][a-z0-9+.-]*)(?::\w+)?\s*(?:\(\s*([<>=]+)\s*([^)\s]+)\s*\))?\s*)");
  std::stringstream alternatives(dependency);
  for (std::string alternative; std::getline(alternatives, alternative, '|');) {
    std::smatch part;
    if (!std::regex_match(alternative, part, one)) return false;
    auto known = ran({.program = "dpkg-query", .args = {"-W", "-f=${Status}|${Version}", part[1]}});
    if (!known.ok() || !known.out.starts_with("install ok installed|")) continue;
    if (!part[2].matched) return true;
    std::string installed = known.out.substr(known.out.find('|') + 1);
    std::string op = part[2] == "=" ? "eq" : part[2] == ">=" ? "ge" : part[2] == "<=" ? "le" : part[2] == ">>" ? "gt" : "lt";
    if (ran({.program = "dpkg", .args = {"--compare-versions", installed, op, part[3]}}).ok()) return true;
  }
  return false;
}

// The width and height of a PNG file.
std::pair<unsigned, unsigned> png_size(const fs::path& file) {
  std::string bytes = test_support::read_file(file);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto word = [&](std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
  };
  return {word(16), word(20)};
}

// The HTTP status of the agent engine without its password: 401 once the engine is up.
bool engine_answers(int seconds) {
  return test_support::wait_until(
      [] {
        platform::Command curl{.program = "curl", .args = {"-s", "--max-time", "3", "-o", "/dev/null", "-w",
                                                           "%{http_code}", "http://127.0.0.1:4271/session"}};
        return ran(curl).out == "401";
      },
      std::chrono::seconds(seconds));
}

// The control server answers "/" with the shell beside the executable, and the window shows it.
void expect_serves_its_shell(const test_support::VirtualDisplay& display, const test_support::DesktopApp& app,
                             const fs::path& folder) {
  std::string shell = test_support::read_file(folder / "resources" / "shell-dist" / "index.html");
  bool served = test_support::wait_until([&] { return test_support::http_get("/").body == shell; },
                                         std::chrono::seconds(30));
  EXPECT_TRUE(served) << app.log();
  auto [shown, text] = display.wait_window_text(SHELL_TEXT, 60);
  EXPECT_TRUE(shown) << text << app.log();
}

// Version 99.0.0 on the feed: the archive and a manifest signed for this platform.
void publish_release(test_support::UpdateFeed& feed, const std::string& archive) {
  feed.publish("sorvanel.tar.gz", archive);
  std::string signature = feed.sign(archive, platform::release_comment("99.0.0", platform::platform_key()));
  nlohmann::json manifest = {
      {"version", "99.0.0"}, {"notes", ""}, {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms", {{platform::platform_key(), {{"url", feed.url("sorvanel.tar.gz")},
                                                 {"signature", test_support::UpdateFeed::base64(signature)}}}}}};
  feed.publish("latest.json", manifest.dump());
}

void give_to(const fs::path& folder, unsigned user) {
  std::ignore = chown(folder.c_str(), user, user);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) std::ignore = lchown(entry.path().c_str(), user, user);
}

class PackagedDeb : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::is_regular_file(debian_package())) << debian_package() << " was not built"; }
};

TEST_F(PackagedDeb, ControlFieldsFilesAndDesktopEntry) {
  std::map<std::string, std::string> fields;
  std::stringstream control(output("dpkg-deb", {"-f", debian_package().string()}));
  for (std::string line; std::getline(control, line);) {
    auto colon = line.find(": ");
    if (colon != std::string::npos && !line.starts_with(" ")) fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  EXPECT_EQ(fields["Package"], "sorvanel-app");
  EXPECT_EQ(fields["Version"], app_version());
  EXPECT_EQ(fields["Architecture"], trimmed(output("dpkg", {"--print-architecture"})));
  EXPECT_TRUE(std::regex_match(fields["Maintainer"], std::regex(".+ <[^ ]+@[^ ]+>"))) << fields["Maintainer"];
  EXPECT_FALSE(fields["Description"].empty());
  // The folder's bytes in KiB: the engine alone is larger than 50 MiB.
  EXPECT_GT(std::stoul(fields["Installed-Size"].empty() ? "0" : fields["Installed-Size"]), 50'000u);

  // Every dependency names a real package at a version this machine (which builds and runs the
  // program) has; the window's libraries and the programs it runs are among them.
  std::vector<std::string> depends;
  std::stringstream list(fields["Depends"]);
  for (std::string dependency; std::getline(list, dependency, ',');) {
    EXPECT_TRUE(satisfied(dependency)) << dependency;
    depends.push_back(trimmed(dependency.substr(dependency.find_first_not_of(' '))));
  }
  for (const char* needed : {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libsodium23", "curl", "git", "bubblewrap", "ripgrep",
                             "xdg-utils", "python3", "python3-pandas"}) {
    EXPECT_TRUE(std::any_of(depends.begin(), depends.end(), [&](const std::string& d) {
      return d == needed || d.starts_with(std::string(needed) + " ");
    })) << needed << " in " << fields["Depends"];
  }

  // Every file belongs to root and lies in the application folder, the command's link, the
  // desktop entry, the icons, the package's documents or its lintian overrides (folders on the
  // way to them aside).
  const std::string allowed[] = {"./opt/sorvanel/", "./usr/bin/sorvanel",
                                 "./usr/share/applications/" + std::string(APP_ID) + ".desktop",
                                 "./usr/share/icons/hicolor/", "./usr/share/doc/sorvanel-app/",
                                 "./usr/share/lintian/overrides/sorvanel-app"};
  std::stringstream contents(output("dpkg-deb", {"-c", debian_package().string()}));
  int files = 0;
  for (std::string line; std::getline(contents, line); ++files) {
    std::stringstream columns(line);
    std::string mode, owner, size, date, time, path;
    columns >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    EXPECT_TRUE(std::any_of(std::begin(allowed), std::end(allowed), [&](const std::string& place) {
      return path.starts_with(place) || (path.ends_with('/') && place.starts_with(path));
    })) << line;
  }
  EXPECT_GT(files, 10);

  TempDir unpacked;
  ASSERT_TRUE(ran({.program = "dpkg-deb", .args = {"-x", debian_package().string(), unpacked.path().string()}}).ok());
  expect_application_folder(unpacked / "opt/sorvanel");
  EXPECT_EQ(fs::read_symlink(unpacked / "usr/bin/sorvanel"), "/opt/sorvanel/sorvanel");
  for (unsigned size : {32u, 128u, 256u, 512u}) {
    std::string side = std::to_string(size);
    fs::path icon = unpacked / "usr/share/icons/hicolor" / (side + "x" + side) / "apps" / (std::string(APP_ID) + ".png");
    EXPECT_EQ(png_size(icon), std::make_pair(size, size)) << icon;
  }
  fs::path entry = unpacked / "usr/share/applications" / (std::string(APP_ID) + ".desktop");
  std::string desktop = test_support::read_file(entry);
  const std::string lines[] = {"Type=Application", "Name=Sorvanel", "Exec=/opt/sorvanel/sorvanel",
                               "Icon=" + std::string(APP_ID), "StartupWMClass=" + std::string(APP_ID)};
  for (const std::string& line : lines) {
    EXPECT_NE(desktop.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << desktop;
  }
  if (platform::unstartable("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  auto valid = ran({.program = "desktop-file-validate", .args = {entry.string()}});
  EXPECT_TRUE(valid.ok() && valid.out.empty() && valid.err.empty()) << valid.out << valid.err;
}

// dpkg installs it into a root of its own; the installed program starts and serves its shell
// for a user who is not root, and its self-update then refuses the folder that user cannot
// write, with its reason, and leaves everything as it was.
TEST_F(PackagedDeb, InstalledProgramStartsAndCannotReplaceTheRootOwnedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "installing with dpkg and starting the program as another user need root";
  test_support::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
  TempDir root, temp;
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "var/lib/dpkg/updates");
  test_support::write_text(root / "var/lib/dpkg/status", "");
  auto installed = ran({.program = "dpkg", .args = {"--root=" + root.path().string(), "--force-depends", "-i",
                                                    debian_package().string()}});
  ASSERT_TRUE(installed.ok()) << installed.out << installed.err;
  EXPECT_NE(output("dpkg", {"--root=" + root.path().string(), "-s", "sorvanel-app"}).find("Status: install ok installed"),
            std::string::npos);
  auto verified = ran({.program = "dpkg", .args = {"--root=" + root.path().string(), "-V", "sorvanel-app"}});
  EXPECT_TRUE(verified.ok() && verified.out.empty()) << verified.out << verified.err;
  fs::path app = root / "opt/sorvanel";
  expect_application_folder(app);
  std::vector<std::string> before = entries(app);

  // A newer version waits on the feed.
  test_support::UpdateFeed feed;
  ASSERT_TRUE(feed.ok());
  std::string archive = test_support::app_archive("99.0.0");
  publish_release(feed, archive);
  fs::copy_file(feed.certificate(), root / "feed.crt");
  fs::permissions(root / "feed.crt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  give_to(temp.path(), test_support::NOBODY);

  test_support::DesktopApp program(display, app / "sorvanel",
                                   {{"SORVANEL_UPDATE_URL", feed.url("latest.json")},
                                    {"CURL_CA_BUNDLE", (root / "feed.crt").string()},
                                    {"TMPDIR", temp.path().string()}},
                                   test_support::NOBODY);
  ASSERT_TRUE(program.started());
  expect_serves_its_shell(display, program, app);

  // The first check comes 15 s after start.
  ASSERT_TRUE(program.wait_log("[sorvanel] update check failed: ", 60)) << program.log();
  std::string log = program.log();
  std::string downloading = "[sorvanel] update " + app_version() + " -> 99.0.0: downloading\n";
  std::string failed = "[sorvanel] update check failed: cannot install the update: " + (root / "opt").string() +
                       " is not writable by this user; install it with the system's package manager\n";
  ASSERT_NE(log.find(downloading), std::string::npos) << log;
  ASSERT_NE(log.find(failed), std::string::npos) << log;
  EXPECT_LT(log.find(downloading), log.find(failed));
  EXPECT_EQ(entries(root / "opt"), std::vector<std::string>{"sorvanel"});
  EXPECT_EQ(entries(app), before);
  expect_application_folder(app);
  // The program's other parts keep files of their own in TMPDIR; none is the update's.
  for (const std::string& name : entries(temp.path())) EXPECT_FALSE(name.starts_with("sorvanel-update-")) << name;

  // dpkg -V tells an installed file that was changed afterwards by its checksum (the blank
  // between the attributes and the path marks a file that is not a configuration file).
  std::ofstream(app / "resources/shell-dist/index.html", std::ios::app) << "<!-- changed -->\n";
  EXPECT_EQ(output("dpkg", {"--root=" + root.path().string(), "-V", "sorvanel-app"}),
            "??5??????   /opt/sorvanel/resources/shell-dist/index.html\n");
}

// The files Debian's policy asks of a package beside the program's own: the copyright file in
// the machine-readable format, the changelog, and the checksums of every installed file. The
// kernel script keeps its run bit, no other platform's icon comes along, and the executable is
// built with the distribution's hardening: immediate binding, read-only relocations and
// fortified libc calls.
TEST_F(PackagedDeb, CarriesCopyrightChangelogChecksumsAndAHardenedExecutable) {
  TempDir unpacked;
  ASSERT_TRUE(ran({.program = "dpkg-deb", .args = {"-R", debian_package().string(), unpacked.path().string()}}).ok());
  fs::path doc = unpacked / "usr/share/doc/sorvanel-app";
  std::string copyright = test_support::read_file(doc / "copyright");
  EXPECT_TRUE(copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
      << copyright;
  EXPECT_NE(copyright.find("\nFiles: opt/sorvanel/binaries/opencode\n"), std::string::npos) << copyright;
  std::string changelog = ran({.program = "gzip", .args = {"-dc", (doc / "changelog.gz").string()}}).out;
  EXPECT_TRUE(changelog.starts_with("sorvanel-app (" + app_version() + ") ")) << changelog;
  const std::regex signed_off(R"(\n -- Sorvanel <packages@sorvanel.nl>  \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d \+0000\n)");
  EXPECT_TRUE(std::regex_search(changelog, signed_off)) << changelog;

  // One checksum for each installed file, and each one holds.
  std::set<std::string> summed, files;
  std::stringstream sums(test_support::read_file(unpacked / "DEBIAN/md5sums"));
  for (std::string line; std::getline(sums, line);) summed.insert(line.substr(std::min(line.size(), std::size_t{34})));
  for (const char* top : {"opt", "usr"}) {
    for (const auto& entry : fs::recursive_directory_iterator(unpacked / top)) {
      if (entry.is_regular_file() && !entry.is_symlink()) files.insert(fs::relative(entry.path(), unpacked.path()).string());
    }
  }
  EXPECT_EQ(summed, files);
  auto checked = ran({.program = "md5sum", .args = {"--check", "--quiet", "DEBIAN/md5sums"}, .cwd = unpacked.path()});
  EXPECT_TRUE(checked.ok()) << checked.out << checked.err;

  fs::path kernel = unpacked / "opt/sorvanel/resources/notebook-kernel/kernel.py";
  EXPECT_EQ(fs::status(kernel).permissions(), fs::perms(0755));
  EXPECT_TRUE(test_support::read_file(kernel).starts_with("#!"));
  for (const std::string& file : files) EXPECT_FALSE(other_platforms_icon(file)) << file;

  fs::path program = unpacked / "opt/sorvanel/sorvanel";
  std::string dynamic = output("readelf", {"-d", "-W", program.string()});
  EXPECT_TRUE(std::regex_search(dynamic, std::regex("\\(FLAGS\\) +BIND_NOW"))) << dynamic;
  EXPECT_TRUE(std::regex_search(dynamic, std::regex("\\(FLAGS_1\\) +Flags: .*\\bNOW\\b"))) << dynamic;
  EXPECT_NE(output("readelf", {"-l", "-W", program.string()}).find("GNU_RELRO"), std::string::npos);
  // Fortified calls go through glibc's checking variants (__memcpy_chk and the like); the stack
  // protector's own __stack_chk_fail does not count.
  std::string symbols = output("readelf", {"--dyn-syms", "-W", program.string()});
  EXPECT_TRUE(std::regex_search(symbols, std::regex("\\b__(?!stack_)\\w+_chk@"))) << symbols.substr(0, 2000);
}

// lintian, Debian's package checker, finds no error in the package; the tags whose cause is the
// agent engine as it comes, or the application's place under /opt, are overridden, with their
// reasons, in the package itself. Nor does it find the executable unhardened, the checksums
// missing or the kernel script without its run bit.
TEST_F(PackagedDeb, LintianFindsNoError) {
  if (platform::unstartable("lintian")) GTEST_SKIP() << "lintian is not installed";
  // lintian reads every string of the engine's large executable: minutes on a busy machine.
  auto linted = ran({.program = "lintian", .args = {"--no-cfg", "--display-info", "--tag-display-limit", "0",
                                                    debian_package().string()}},
                    std::chrono::minutes(8));
  ASSERT_FALSE(linted.timed_out);
  std::vector<std::string> errors, unwanted;
  const std::regex unwanted_tag(
      R"(^\w: sorvanel-app: (no-md5sums-control-file|script-not-executable|hardening-no-\S+ \[opt/sorvanel/sorvanel\]))");
  std::stringstream lines(linted.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("E: ")) errors.push_back(line);
    if (std::regex_search(line, unwanted_tag)) unwanted.push_back(line);
  }
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  EXPECT_TRUE(unwanted.empty()) << ::testing::PrintToString(unwanted);
  EXPECT_TRUE(linted.ok()) << linted.out << linted.err;
}

// Unpacked by a user into a folder of their own (a name with a space), the application starts
// with the engine that comes with it and serves the shell that comes with it.
TEST(PackagedArchive, UnpackedIntoAFolderOfTheUsersOwnStartsWithItsOwnEngineAndShell) {
  ASSERT_TRUE(fs::is_regular_file(portable_archive())) << portable_archive() << " was not built";
  std::stringstream listing(output("tar", {"-tzf", portable_archive().string()}));
  std::vector<std::string> paths;
  for (std::string path; std::getline(listing, path);) paths.push_back(path);
  ASSERT_FALSE(paths.empty());
  for (const std::string& path : paths) {
    EXPECT_TRUE(path.starts_with("sorvanel/")) << path;
    EXPECT_FALSE(other_platforms_icon(path)) << path;
  }
  for (const char* file : APP_FILES) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), "sorvanel/" + std::string(file)), paths.end()) << file;
  }

  test_support::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
  TempDir base;
  fs::permissions(base.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path folder = base / "my programs";
  fs::create_directories(folder);
  ASSERT_TRUE(ran({.program = "tar", .args = {"-xzf", portable_archive().string(), "-C", folder.string()}}).ok());
  uid_t user = test_support::user_for(test_support::NOBODY);
  give_to(folder, user);
  fs::path app = folder / "sorvanel";
  expect_application_folder(app);

  test_support::DesktopApp program(display, app / "sorvanel", {}, user);
  ASSERT_TRUE(program.started());
  expect_serves_its_shell(display, program, app);
  EXPECT_TRUE(engine_answers(60)) << program.log();
  EXPECT_EQ(program.log().find("WITHOUT the OS sandbox"), std::string::npos) << program.log();
}

// The release script's manifest for the portable archive, served by a loopback HTTPS feed, is
// accepted by the real update facility, which replaces an older installed folder with it.
TEST(PackagedRelease, ManifestAndSignatureAreAcceptedAndTheInstalledFolderIsReplaced) {
  ASSERT_TRUE(fs::is_regular_file(portable_archive())) << portable_archive() << " was not built";
  test_support::UpdateFeed feed;
  ASSERT_TRUE(feed.ok());
  TempDir out, place, temp;
  auto released = ran({.program = "python3",
                       .args = {RELEASE_SCRIPT.string(), portable_archive().string(), "--url", feed.url("sorvanel.tar.gz"),
                                "--notes", "Faster \"previews\"", "--key", feed.secret_key_file().string(), "--out",
                                out.path().string()}});
  ASSERT_TRUE(released.ok()) << released.err;

  std::string manifest_text = test_support::read_file(out / "latest.json");
  auto manifest = nlohmann::json::parse(manifest_text, nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << manifest_text;
  EXPECT_EQ(manifest.value("version", ""), app_version());
  EXPECT_EQ(manifest.value("notes", ""), "Faster \"previews\"");
  EXPECT_TRUE(std::regex_match(manifest.value("pub_date", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  const auto& release = manifest["platforms"][platform::platform_key()];
  EXPECT_EQ(release.value("url", ""), feed.url("sorvanel.tar.gz"));
  std::string signature_file =
      test_support::read_file(out / (portable_archive().filename().string() + ".minisig"));
  EXPECT_TRUE(signature_file.starts_with("untrusted comment: "));
  EXPECT_EQ(platform::base64_decode(release.value("signature", "")).value_or(""), signature_file);

  feed.publish("latest.json", manifest_text);
  feed.publish("sorvanel.tar.gz", test_support::read_file(portable_archive()));
  fs::path install_dir = place / "sorvanel";
  test_support::write_text(install_dir / "sorvanel", "#!/bin/sh\necho old\n");
  test_support::write_text(install_dir / "resources" / "old-only", "old");
  platform::AppHandle handle;
  handle.manage(std::make_shared<platform::UpdateSettings>(
      platform::UpdateSettings{.endpoints = {*platform::parse_url(feed.url("latest.json"))},
                               .pubkey = feed.public_key(),
                               .current_version = *platform::parse_semver("0.0.0"),
                               .install_dir = install_dir,
                               .platform_key = platform::platform_key()}));
  setenv("TMPDIR", temp.path().c_str(), 1);
  std::expected<bool, std::string> result = false;
  std::string lines = test_support::captured_stderr([&] { result = updater::check_and_install(handle); });
  unsetenv("TMPDIR");

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_EQ(lines, "[sorvanel] update 0.0.0 -> " + app_version() + ": downloading\n[sorvanel] update " + app_version() +
                       " installed; applies on next launch\n");
  expect_application_folder(install_dir);
  EXPECT_FALSE(fs::exists(install_dir / "resources" / "old-only"));
  // The old folder waits, hidden, for the next start.
  std::vector<std::string> beside = entries(place.path());
  ASSERT_EQ(beside.size(), 2u);
  EXPECT_TRUE(beside[0].starts_with(".sorvanel.update-")) << beside[0];
  EXPECT_TRUE(fs::exists(place / beside[0] / "sorvanel" / "resources" / "old-only"));
  EXPECT_TRUE(entries(temp.path()).empty());
  platform::remove_retired_folders(install_dir);
  EXPECT_EQ(entries(place.path()), std::vector<std::string>{"sorvanel"});
}

// An update installed into the folder a program runs from leaves that program as it was: it goes
// on serving the shell of the folder it started from, which stays (hidden) until the next start
// removes it; the next start serves the new shell. The program's built-in key is the real
// release key, so the facility installs here from the test, with the feed's key, as the
// program's own update task would.
TEST(PackagedArchive, UpdateInstalledWhileRunningAppliesFromTheNextStart) {
  ASSERT_TRUE(fs::is_regular_file(portable_archive())) << portable_archive() << " was not built";
  test_support::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
  TempDir base, temp, work;
  ASSERT_TRUE(ran({.program = "tar", .args = {"-xzf", portable_archive().string(), "-C", base.path().string()}}).ok());
  // The newer version: the same folder with a shell page of its own.
  ASSERT_TRUE(ran({.program = "tar", .args = {"-xzf", portable_archive().string(), "-C", work.path().string()}}).ok());
  const fs::path page = fs::path("resources") / "shell-dist" / "index.html";
  std::string old_shell = test_support::read_file(base / "sorvanel" / page);
  std::string new_shell = old_shell + "<!-- 99.0.0 -->\n";
  test_support::write_text(work / "sorvanel" / page, new_shell);
  ASSERT_TRUE(ran({.program = "tar", .args = {"-czf", (work / "new.tar.gz").string(), "-C", work.path().string(),
                                               "sorvanel"}}).ok());
  std::string archive = test_support::read_file(work / "new.tar.gz");

  test_support::UpdateFeed feed;
  ASSERT_TRUE(feed.ok());
  publish_release(feed, archive);
  fs::path app = base / "sorvanel";
  {
    test_support::DesktopApp program(display, app / "sorvanel", {{"TMPDIR", temp.path().string()}});
    ASSERT_TRUE(program.started());
    expect_serves_its_shell(display, program, app);

    platform::AppHandle handle;
    handle.manage(std::make_shared<platform::UpdateSettings>(
        platform::UpdateSettings{.endpoints = {*platform::parse_url(feed.url("latest.json"))},
                                 .pubkey = feed.public_key(),
                                 .current_version = *platform::parse_semver(app_version()),
                                 .install_dir = app,
                                 .platform_key = platform::platform_key()}));
    std::expected<bool, std::string> installed = false;
    test_support::captured_stderr([&] { installed = updater::check_and_install(handle); });
    ASSERT_TRUE(installed.has_value()) << installed.error();
    ASSERT_TRUE(*installed);

    EXPECT_EQ(test_support::read_file(app / page), new_shell);
    for (const char* target : {"/", "/index.html"}) {
      EXPECT_TRUE(test_support::http_get(target).body == old_shell) << target << ": not the shell it started with";
    }
    std::vector<std::string> beside = entries(base.path());
    ASSERT_EQ(beside.size(), 2u);
    EXPECT_TRUE(beside[0].starts_with(".sorvanel.update-")) << beside[0];
    EXPECT_EQ(test_support::read_file(base / beside[0] / "sorvanel" / page), old_shell);
    kill(program.pid(), SIGTERM);
    EXPECT_NE(program.wait_exit(60), -2);
    EXPECT_TRUE(program.everything_it_started_gone(60));
  }
  test_support::DesktopApp program(display, app / "sorvanel", {{"TMPDIR", temp.path().string()}});
  ASSERT_TRUE(program.started());
  expect_serves_its_shell(display, program, app);
  EXPECT_TRUE(test_support::http_get("/").body == new_shell) << "not the new shell";
  EXPECT_EQ(entries(base.path()), std::vector<std::string>{"sorvanel"});
}

// The release script without the fixture: where its key comes from, and what it refuses.
class ReleaseScript : public ::testing::Test {
 protected:
  void SetUp() override {
    archive = work / ("sorvanel-" + app_version() + "-" + platform::platform_key() + ".tar.gz");
    test_support::write_text(archive, test_support::app_archive(app_version()));
    ASSERT_TRUE(make_key("plain", ""));
    ASSERT_TRUE(make_key("locked", "correct horse"));
  }

  bool make_key(const std::string& name, const std::string& password) {
    platform::Command generate{.program = "minisign", .args = {"-G", "-p", (work / (name + ".pub")).string(), "-s",
                                                               (work / (name + ".sec")).string()}};
    if (password.empty()) generate.args.push_back("-W");
    generate.inputs = {{0, password + "\n" + password + "\n"}};
    return ran(generate).ok();
  }

  platform::Finished release(const fs::path& archive_path, std::vector<std::string> args,
                             std::vector<std::pair<std::string, std::string>> env) {
    platform::Command command{.program = "python3", .args = {RELEASE_SCRIPT.string(), archive_path.string(), "--url",
                                                             "https://example.invalid/sorvanel.tar.gz", "--out",
                                                             out.path().string()}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = std::move(env);
    command.env_unset = {"SORVANEL_SIGNING_KEY", "SORVANEL_SIGNING_KEY_FILE", "SORVANEL_SIGNING_KEY_PASSWORD"};
    return ran(command);
  }

  TempDir work, out;
  fs::path archive;
};

TEST_F(ReleaseScript, SignsWithTheKeyFromAFileOrTheEnvironmentAndRefusesWithoutOne) {
  std::string plain = (work / "plain.sec").string(), locked = (work / "locked.sec").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    const char* key;    // the public key that must verify, or nullptr when the script must fail
    const char* error;  // part of its message when it fails
  };
  const Case cases[] = {
      {"--key", {"--key", plain}, {}, "plain", ""},
      {"key file named in the environment", {}, {{"SORVANEL_SIGNING_KEY_FILE", plain}}, "plain", ""},
      {"key text in the environment", {}, {{"SORVANEL_SIGNING_KEY", test_support::read_file(plain)}}, "plain", ""},
      {"key with its password", {"--key", locked}, {{"SORVANEL_SIGNING_KEY_PASSWORD", "correct horse"}}, "locked", ""},
      {"key without its password", {"--key", locked}, {}, nullptr, "SORVANEL_SIGNING_KEY_PASSWORD"},
      {"no key", {}, {}, nullptr, "no signing key"},
      {"missing key file", {"--key", (work / "absent.sec").string()}, {}, nullptr, "does not exist"},
      {"version not semantic", {"--key", plain, "--version", "1.2"}, {}, nullptr, "not a semantic version"},
  };
  for (const Case& c : cases) {
    fs::remove_all(out.path());
    fs::create_directories(out.path());
    auto done = release(archive, c.args, c.env);
    if (!c.key) {
      EXPECT_NE(done.exit_code, 0) << c.name;
      EXPECT_NE(done.err.find(c.error), std::string::npos) << c.name << ": " << done.err;
      EXPECT_TRUE(entries(out.path()).empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(done.ok()) << c.name << ": " << done.err;
    auto manifest = nlohmann::json::parse(test_support::read_file(out / "latest.json"), nullptr, false);
    ASSERT_TRUE(manifest.is_object()) << c.name;
    std::string signature = platform::base64_decode(
        manifest["platforms"][platform::platform_key()].value("signature", "")).value_or("");
    auto verified = platform::minisign_verify(test_support::read_file(work / (std::string(c.key) + ".pub")), signature,
                                              test_support::read_file(archive));
    ASSERT_TRUE(verified.has_value()) << c.name << ": " << verified.error();
    EXPECT_EQ(*verified, platform::release_comment(app_version(), platform::platform_key()));
    EXPECT_EQ(entries(out.path()), (std::vector<std::string>{"latest.json", archive.filename().string() + ".minisig"}));
  }
}

TEST_F(ReleaseScript, RefusesAnArchiveOfAnotherVersion) {
  fs::path older = work / ("sorvanel-0.0.1-" + platform::platform_key() + ".tar.gz");
  fs::copy_file(archive, older);
  auto done = release(older, {"--key", (work / "plain.sec").string()}, {});
  EXPECT_NE(done.exit_code, 0);
  EXPECT_NE(done.err.find("is not of version " + app_version()), std::string::npos) << done.err;
  EXPECT_TRUE(entries(out.path()).empty());
}

}  // namespace
