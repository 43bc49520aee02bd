/*
 * Checks the project export at three levels: the bytes ZipWriter produces, the folder walk with
 * its size budget, and the /api/export route that joins them and saves the archive in the user's
 * Downloads folder. Finished archives are read back with Python's zipfile and with unzip, so that
 * a mistake shared by writer and test can't go unseen. Route tests lay out projects under the
 * control server's data folder and point HOME at a temp folder, which the export reads as it
 * handles each request. Much of the file is about what must stay out: build output, links that
 * lead outside and files over the budget.
 */
#include "export/export.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/files.h"
#include "platform/process.h"
#include "support/control_server.h"
#include "support/folder_swapper.h"
#include "support/git.h"
#include "support/hostile_tree.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using test_support::control_server;
using test_support::TempDir;
using test_support::write_text;

// What Python's zipfile reads from the archive: every name in order, and the first entry whose
// CRC-32 does not verify (or "ok").
struct PythonView {
  std::vector<std::string> names;
  // Holds "ok", the first bad entry or, when Python could not be run or failed, the error text.
  std::string check;
};

PythonView python_view(const fs::path& archive) {
  auto done = platform::run(platform::Command{
      .program = "python3",
      .args = {"-c",
               "import sys, zipfile\n"
               "z = zipfile.ZipFile(sys.argv[1])\n"
               "bad = z.testzip()\n"
               "print('ok' if bad is None else 'bad ' + bad)\n"
               "for n in z.namelist(): print(n)\n",
               archive.string()}});
  PythonView view;
  // A failed run puts its error in check, so the caller's comparison with "ok" fails and prints
  // the reason.
  if (!done || !done->ok()) return {{}, done ? done->err : done.error()};
  std::istringstream lines(done->out);
  std::getline(lines, view.check);
  // The script prints the check first and then one name on each line, so what is left is the list
  // in archive order.
  for (std::string line; std::getline(lines, line);) view.names.push_back(line);
  return view;
}

bool unzip_verifies(const fs::path& archive) {
  auto done = platform::run(platform::Command{.program = "unzip", .args = {"-t", "-q", archive.string()}});
  return done && done->ok();
}

// Zip numbers are little-endian, so this starts at the highest byte: 50 4b 03 04 reads as
// 0x04034b50. The cast keeps bytes from 0x80 up from being sign-extended.
uint32_t read32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

uint16_t read16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

TEST(ZipWriter, LaysOutStoredEntriesWithTheirChecksums) {
  export_::ZipWriter zip;
  zip.add("a.txt", "hello");
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once.
  zip.add("dir/b.bin", std::string("\0\1\2", 3));
  // finish is called on a moved writer and uses it up, so entries have to be added before this.
  std::string bytes = std::move(zip).finish();

  // Local header of the first entry.
  EXPECT_EQ(read32(bytes, 0), 0x04034b50u);
  EXPECT_EQ(read16(bytes, 4), 20);
  EXPECT_EQ(read16(bytes, 8), 0);        // stored
  // Time and date are fixed, so the same entries give the same bytes at any hour. The comparison
  // of two whole archives below depends on it.
  EXPECT_EQ(read16(bytes, 10), 0);       // time
  EXPECT_EQ(read16(bytes, 12), 0x0021);  // 1 January 1980
  EXPECT_EQ(read32(bytes, 14), 0x3610a686u);  // CRC-32 of "hello"
  EXPECT_EQ(read32(bytes, 18), 5u);
  EXPECT_EQ(read32(bytes, 22), 5u);
  EXPECT_EQ(read16(bytes, 26), 5);
  // The fixed part of a local header is 30 bytes. Finding the data right behind the name also
  // shows that there is no extra field.
  EXPECT_EQ(bytes.substr(30, 10), "a.txthello");

  // The end record: two entries, and the directory starts after the local section.
  size_t end = bytes.size() - 22;
  EXPECT_EQ(read32(bytes, end), 0x06054b50u);
  EXPECT_EQ(read16(bytes, end + 8), 2);
  EXPECT_EQ(read16(bytes, end + 10), 2);
  // Each entry takes a 30-byte header, its name and its data: 40 + 42 = 82, which is where the
  // directory starts.
  uint32_t local_section = (30 + 5 + 5) + (30 + 9 + 3);
  EXPECT_EQ(read32(bytes, end + 16), local_section);
  // Central headers have 46 fixed bytes before the name: 51 + 55 = 106.
  EXPECT_EQ(read32(bytes, end + 12), (46 + 5) + (46 + 9));
  // The second central header points at the second local header.
  size_t second_central = local_section + 46 + 5;
  EXPECT_EQ(read32(bytes, second_central), 0x02014b50u);
  // The field at 42 is the offset of the entry's local header, here 40, just past the first entry.
  EXPECT_EQ(read32(bytes, second_central + 42), 30u + 5 + 5);
  EXPECT_EQ(bytes.substr(second_central + 46, 9), "dir/b.bin");

  TempDir dir;
  ASSERT_TRUE(platform::write_file_atomic(dir / "t.zip", bytes));
  EXPECT_TRUE(unzip_verifies(dir / "t.zip"));
  auto view = python_view(dir / "t.zip");
  EXPECT_EQ(view.check, "ok");
  EXPECT_EQ(view.names, (std::vector<std::string>{"a.txt", "dir/b.bin"}));
}

TEST(ZipWriter, FilesReadStraightIntoTheArchiveGiveTheSameBytesAsTheirData) {
  TempDir dir;
  std::string big(300000, '\0');
  // The pattern repeats every 251 bytes, which fits no power-of-two block, so a block lost or
  // written twice would change the result.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    std::string name;
    std::string data;
    uint64_t size_hint;  // what the listing said, which a file may have outgrown or shrunk from
  } cases[] = {
      {"exact.bin", big, big.size()},
      {"grew.bin", big, 1000},
      {"shrank.bin", "short", 50000},
      {"empty.txt", "", 0},
      {"unknown.bin", big.substr(0, 70000), 0},
  };
  // Both writers get the same entries in the same order, one from memory and one from open files,
  // so their archives can be compared as a whole.
  export_::ZipWriter from_data;
  export_::ZipWriter from_files(1 << 20);
  for (const auto& c : cases) {
    from_data.add(c.name, c.data);
    write_text(dir / c.name, c.data);
    int fd = ::open((dir / c.name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // add_file leaves the descriptor open, and closing it stays with the caller.
    auto read = from_files.add_file(c.name, fd, c.size_hint);
    ::close(fd);
    ASSERT_TRUE(read) << c.name;
    // The result is the number of bytes really read, whatever the hint said: "shrank.bin" gives 5,
    // not 50000.
    EXPECT_EQ(*read, c.data.size()) << c.name;
  }
  // A read that fails adds nothing: a folder opened as a file.
  int folder = ::open(dir.path().c_str(), O_RDONLY);
  // Opening a folder for reading works, and only the read fails, so the error comes up inside
  // add_file.
  auto failed = from_files.add_file("folder", folder, 0);
  ::close(folder);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::strerror(EISDIR));
  EXPECT_EQ(from_files.size(), std::size(cases));
  // Compared inside EXPECT_TRUE, so a mismatch doesn't print two archives of about 670 KB each.
  EXPECT_TRUE(std::move(from_files).finish() == std::move(from_data).finish());
}

class ExportRoute : public ::testing::Test {
 protected:
  TempDir home;
  // The server's data folder isn't tied to one test, so each test that makes a project uses a
  // folder name of its own.
  fs::path projects = control_server().data_dir / "projects";
  void SetUp() override { setenv("HOME", home.path().c_str(), 1); }

  // Sends an export request and checks what holds for each answer: the status and the missing
  // cross-origin header. A body that isn't JSON makes parse throw, which fails the test.
  json post(const std::string& body, int expected_status) {
    auto answer = test_support::http_post("/api/export", body);
    EXPECT_EQ(answer.status, expected_status) << body << " " << answer.body;
    EXPECT_FALSE(answer.header("Access-Control-Allow-Origin")) << "export answers carry no cross-origin headers";
    return json::parse(answer.body);
  }
};

TEST_F(ExportRoute, ArchivesTheProjectWithItsHistoryAndEndsWithTheReadMe) {
  fs::path folder = projects / "my_site-2";
  write_text(folder / "index.html", "<p>page</p>");
  // Has the same name as the read-me that the export adds, so the archive ends up with two entries
  // of that name.
  write_text(folder / "SORVANEL_EXPORT.md", "the project's own file");
  write_text(folder / "node_modules/x/index.js", "dependency");
  write_text(folder / "src/node_modules/y.js", "dependency");
  write_text(folder / "src/dist/bundle.js", "build output");
  write_text(folder / "src/.DS_Store", "finder");
  // Only "dist" in lower case is left out, so this folder must survive.
  write_text(folder / "Dist/kept.txt", "another folder");
  write_text(folder / ".cache/c", "cache");
  write_text(folder / "target/t", "build");
  write_text(folder / ".DS_Store/inside.txt", "a folder of that name is walked");
  test_support::git(folder, {"init", "-q"});
  test_support::git(folder, {"add", "-A"});
  // The identity is given on the command line, because HOME points at an empty temp folder with no
  // git settings.
  test_support::git(folder, {"-c", "user.email=t@example.test", "-c", "user.name=T", "commit", "-q", "-m", "one"});

  auto answer = post(R"({"project":"my_site-2"})", 200);
  ASSERT_TRUE(answer["ok"].get<bool>());
  fs::path archive = answer["path"].get<std::string>();
  EXPECT_EQ(archive.parent_path(), home / "Downloads");
  EXPECT_TRUE(archive.filename().string().starts_with("my_site-2-sorvanel-export-"));
  // The size in the answer must be that of the file on disk.
  EXPECT_EQ(answer["bytes"].get<uint64_t>(), fs::file_size(archive));

  EXPECT_TRUE(unzip_verifies(archive));
  auto view = python_view(archive);
  EXPECT_EQ(view.check, "ok");
  ASSERT_FALSE(view.names.empty());
  EXPECT_EQ(view.names.back(), "SORVANEL_EXPORT.md");
  // Counts instead of searching, since a zip may hold one name twice.
  auto has = [&](const std::string& name) { return std::ranges::count(view.names, name); };
  EXPECT_EQ(has("SORVANEL_EXPORT.md"), 2);  // the project's own, and the read-me after it
  for (const char* kept : {"index.html", "Dist/kept.txt", ".git/HEAD", ".DS_Store/inside.txt"}) {
    EXPECT_EQ(has(kept), 1) << kept;
  }
  for (const auto& name : view.names) {
    for (const char* left_out : {"node_modules/", "dist/", ".cache/", "target/"}) {
      // Matches a whole folder name at the start or after a slash: "src/dist/bundle.js" is caught,
      // while a folder called "mydist" would not be.
      EXPECT_FALSE(name.starts_with(left_out) || name.find(std::string("/") + left_out) != std::string::npos) << name;
    }
    EXPECT_NE(name, "src/.DS_Store");
  }
  // Every object of the history came along: git can read the exported repository.
  TempDir unpacked;
  // With -o unzip overwrites without asking. The two read-me entries share a name, so the later
  // one, written by the export, is what remains for the check below.
  ASSERT_TRUE(platform::run(platform::Command{.program = "unzip", .args = {"-q", "-o", archive.string(), "-d", unpacked.path().string()}}));
  EXPECT_EQ(test_support::git(unpacked.path(), {"log", "--format=%s"}), "one\n");
  EXPECT_EQ(platform::read_file(unpacked / "SORVANEL_EXPORT.md").value(), export_::readme_text("my_site-2"));
}

// Only the project's own files go into the archive: links out of it or into its history, a
// link to its own folder (which used to loop until the walk failed), a named pipe, a socket
// and a device are left out, while links that stay inside keep working.
TEST_F(ExportRoute, TakesOnlyRegularFilesFromInsideTheProject) {
  TempDir outside;
  // Gives back the files that must survive, with their texts, so the expected list follows the
  // tree as it was laid out.
  auto tree = test_support::lay_out_hostile_tree(projects / "hostile", outside.path());
  auto answer = post(R"({"project":"hostile"})", 200);
  fs::path archive = answer["path"].get<std::string>();
  auto view = python_view(archive);
  EXPECT_EQ(view.check, "ok");
  std::vector<std::string> expected = {".git/config", "SORVANEL_EXPORT.md"};
  for (const auto& file : tree.kept) expected.push_back(file.name);
  // Both lists are sorted, so the test doesn't depend on the order of the walk.
  std::ranges::sort(expected);
  std::ranges::sort(view.names);
  EXPECT_EQ(view.names, expected);
  TempDir unpacked;
  ASSERT_TRUE(platform::run(platform::Command{.program = "unzip", .args = {"-q", "-o", archive.string(), "-d", unpacked.path().string()}}));
  // The names alone could match with wrong contents, so each kept file is compared by its text
  // too.
  for (const auto& file : tree.kept) EXPECT_EQ(platform::read_file(unpacked / file.name).value_or(""), file.text) << file.name;
}

// While the user exports, the agent swaps the project folder, and a folder inside it, for a link
// to the user's ~/.ssh, over and over: no archive ever holds anything of ~/.ssh.
TEST_F(ExportRoute, FoldersSwappedForLinksDuringExportPutNothingOutsideInTheArchive) {
  TempDir user;
  write_text(user / ".ssh/id_rsa", "PRIVATE KEY");
  fs::path folder = projects / "swapped";
  write_text(folder / "index.html", "<p>home</p>");
  write_text(folder / "assets/page.html", "<p>page</p>");
  int exported = 0, tries = 0;
  long swaps = 0;
  {
    test_support::FolderSwapper swap_assets(folder / "assets", user / ".ssh");
    // Declared after swap_assets and so destroyed before it: the project folder comes to rest
    // before the swapper that works inside it ends.
    test_support::FolderSwapper swap_project(folder, user / ".ssh");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    // Ends after 400 tries or 40 s, whichever comes first, to bound the test on a slow machine.
    while (tries < 400 && std::chrono::steady_clock::now() < deadline) {
      ++tries;
      auto answer = test_support::http_post("/api/export", R"({"project":"swapped"})");
      // A request that arrives while the folder is swapped away may be refused. That is no
      // failure, and only finished archives are searched.
      if (answer.status != 200) continue;
      ++exported;
      auto archive = platform::read_file(json::parse(answer.body)["path"].get<std::string>()).value_or("");
      // An unreadable archive would come back empty and pass both searches below, so it is ruled
      // out first.
      ASSERT_NE(archive, "");
      // Entries are stored uncompressed, so a leaked key would show in the bytes as it is.
      ASSERT_EQ(archive.find("PRIVATE KEY"), std::string::npos) << "after " << tries;
      ASSERT_EQ(archive.find("id_rsa"), std::string::npos) << "after " << tries;
    }
    swaps = swap_project.swaps() + swap_assets.swaps();
  }
  // Shows that the folders really kept changing, and the next check that at least one archive was
  // searched. Without both, the test could pass without testing anything.
  EXPECT_GT(swaps, 100);
  EXPECT_GT(exported, 0) << "of " << tries;
}

TEST_F(ExportRoute, EmptyProjectGivesTheReadMeAlone) {
  fs::create_directories(projects / "empty");
  auto answer = post(R"({"project":"empty"})", 200);
  auto view = python_view(answer["path"].get<std::string>());
  EXPECT_EQ(view.check, "ok");
  EXPECT_EQ(view.names, std::vector<std::string>{"SORVANEL_EXPORT.md"});
}

TEST_F(ExportRoute, RefusesBadNamesAndMissingProjects) {
  fs::create_directories(projects / "real");
  // A real folder just outside projects, so "../outside" would find something if the name check
  // let it through.
  write_text(control_server().data_dir / "outside/index.html", "x");
  // The two long names mark the limit: 201 characters are refused as invalid, while 200 pass the
  // name check and fail only because no such project exists.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {json{{"project", std::string(201, 'a')}}.dump(), 400, "invalid or missing project"},
      {R"({"project":""})", 400, "invalid or missing project"},
      {R"({"project":"a/b"})", 400, "invalid or missing project"},
      {R"({"project":".."})", 400, "invalid or missing project"},
      {R"({"project":"my site"})", 400, "invalid or missing project"},
      {R"({"project":"../outside"})", 400, "invalid or missing project"},
      {R"({"project":5})", 400, "invalid or missing project"},
      {R"({})", 400, "invalid or missing project"},
      {"not json", 400, "invalid or missing project"},
      {json{{"project", std::string(200, 'b')}}.dump(), 404, "project not found"},
      {R"({"project":"missing"})", 404, "project not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.body, c.status), json({{"error", c.error}})) << c.body;
  // Refused requests must not even create the Downloads folder.
  EXPECT_FALSE(fs::exists(home / "Downloads"));
}

TEST(ExportRequest, AnswersOnlyLoopbackPeers) {
  control_server();
  // The peer must be known and in an accepted form: a missing one is refused, and so is loopback
  // written as an IPv4-mapped IPv6 address.
  for (std::optional<std::string> peer : {std::optional<std::string>("192.168.1.5"), std::optional<std::string>(),
                                           std::optional<std::string>("::ffff:127.0.0.1")}) {
    platform::http::Request request{.method = "POST", .target = "/api/export", .peer = peer, .body = R"({"project":"x"})"};
    auto answer = export_::handle_export_request(request);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(std::get<std::string>(answer.body), R"({"error":"loopback only"})");
  }
}

// Calls the handler directly, so both answers come from this thread and see the environment and
// working directory set here.
TEST(ExportRequest, WritesIntoTheWorkingDirectoryWithoutHomeAndReportsAnUnusableDownloadsFolder) {
  write_text(control_server().data_dir / "projects/site/index.html", "<p>x</p>");
  platform::http::Request request{.method = "POST", .target = "/api/export", .peer = "127.0.0.1",
                                  .body = R"({"project":"site"})"};
  TempDir cwd;
  fs::path before = fs::current_path();
  // With neither HOME nor USERPROFILE set, the archive goes to the working directory, so that is
  // moved into a temp folder for the call.
  fs::current_path(cwd.path());
  unsetenv("HOME");
  unsetenv("USERPROFILE");
  auto answer = json::parse(std::get<std::string>(export_::handle_export_request(request).body));
  fs::current_path(before);
  fs::path written = answer["path"].get<std::string>();
  EXPECT_EQ(written.parent_path(), ".");
  // The returned path is relative and the old working directory is back by now, so the file is
  // looked up under cwd.
  EXPECT_TRUE(fs::exists(cwd / written.filename()));

  TempDir home;
  write_text(home / "Downloads", "a file where the folder should be");
  // HOME is still unset, so USERPROFILE is what leads to the folder. A file stands where Downloads
  // should be, so it can't be created and the answer is a 500.
  setenv("USERPROFILE", home.path().c_str(), 1);
  auto refused = export_::handle_export_request(request);
  EXPECT_EQ(refused.status, 500);
  // Only the start is compared, because the reason behind it comes from the system.
  EXPECT_TRUE(std::get<std::string>(refused.body).starts_with(R"({"error":"could not find your Downloads folder: )"))
      << std::get<std::string>(refused.body);
}

TEST(ExportWalk, TakesFilesWhileTheyFitTheBudgetAndSkipsLargerOnes) {
  TempDir project;
  write_text(project / "a/small.txt", "12345");
  write_text(project / "big.txt", std::string(40, 'x'));
  write_text(project / "z.txt", "123");
  export_::ZipWriter archive;
  // Start near the cap: the 40-byte file cannot fit, the small ones after it still do.
  uint64_t total = export_::SIZE_BUDGET - 10;
  auto root = platform::HeldFolder::at(project.path());
  ASSERT_TRUE(root);
  ASSERT_TRUE(export_::add_dir_recursive(archive, *root, {}, total));
  EXPECT_EQ(archive.size(), 2u);
  EXPECT_EQ(total, export_::SIZE_BUDGET - 2);
}

TEST_F(ExportRoute, FileLargerThanTheCapIsLeftOutAndTheRestIsTaken) {
  fs::path folder = projects / "huge";
  write_text(folder / "index.html", "<p>x</p>");
  // A sparse file that reports 201 MiB: the cap keeps the export from ever reading it.
  int fd = ::open((folder / "video.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Sets the length without writing data, so the file takes almost no disk space but still reports
  // its full size.
  ASSERT_EQ(::ftruncate(fd, 201LL * 1024 * 1024), 0);
  ::close(fd);
  // Shows that a file over the cap is skipped and doesn't end the export.
  write_text(folder / "zz-after.txt", "after");
  auto answer = post(R"({"project":"huge"})", 200);
  auto view = python_view(answer["path"].get<std::string>());
  std::ranges::sort(view.names);
  EXPECT_EQ(view.names, (std::vector<std::string>{"SORVANEL_EXPORT.md", "index.html", "zz-after.txt"}));
}

TEST(ExportReadMe, NamesTheProjectAndKeepsLinesShort) {
  std::string text = export_::readme_text("demo");
  EXPECT_TRUE(text.starts_with("# demo \u2014 exported from Sorvanel\n\n"));
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_NE(text.find("## What's in this folder"), std::string::npos);
  EXPECT_NE(text.find("## Host it anywhere"), std::string::npos);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t chars = 0;
    // Counts characters, not bytes, by passing over UTF-8 continuation bytes, which have the form
    // 10xxxxxx. The dash in the title is three bytes but counts as one.
    for (unsigned char c : line) chars += (c & 0xC0) != 0x80;
    EXPECT_LE(chars, 78u) << line;
  }
}

}  // namespace
