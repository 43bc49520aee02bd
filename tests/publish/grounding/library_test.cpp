/*
 * Checks the library functions directly, without HTTP: the pack switches in packs.json, the folder
 * setting in library_path.txt and the scan that collects documents. Most tests plant raw file
 * content, call one publish function and compare its result or the bytes it leaves on disk. The
 * scan tests build a tree in the fixture's temporary folder and compare paths relative to it, so
 * the results do not depend on where that folder lies.
 */
#include "publish/grounding/library.h"

#include <algorithm>
#include <sys/stat.h>

#include "grounding_fixture.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

std::string platform_read(const fs::path& path) { return platform::read_file(path).value_or("(unreadable)"); }

using test_support::write_text;

class Library : public test_support::GroundingTest {
 protected:
  // The found documents relative to the library folder, sorted.
  std::vector<std::string> found() {
    std::vector<std::string> names;
    // lexically_relative works on the path text alone, so a link in the tree keeps the name it was
    // found under and is not resolved to its target.
    for (const auto& path : publish::library_docs(library.path())) names.push_back(path.lexically_relative(library.path()).string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Library, PacksStateIsTheEmptyObjectUnlessTheFileHoldsOne) {
  struct Case {
    std::optional<std::string> file;
    std::string state;
  } cases[] = {
      {std::nullopt, "{}"},
      {"", "{}"},
      {"[1,2]", "{}"},
      {"\"local-library\"", "{}"},
      {"{\"a\":", "{}"},
      {"{\"x\":\"\xFF\"}", "{}"},
      {R"({"local-library":{"enabled":false},"z":1})", R"({"local-library":{"enabled":false},"z":1})"},
  };
  for (const auto& c : cases) {
    // The fixture clears files between tests, not between cases, so each case removes what the one
    // before it wrote.
    fs::remove(data / "packs.json");
    if (c.file) write_text(data / "packs.json", *c.file);
    EXPECT_EQ(publish::packs_state().dump(), c.state) << c.file.value_or("(missing)");
  }
}

// A boolean "enabled" decides, with or without a folder. The string "yes" is not read as on, and
// an entry that is no object, or a broken file, leaves the answer to the folder.
TEST_F(Library, PackEnabledFollowsTheSwitchElseTheFolder) {
  struct Case {
    std::optional<std::string> packs;
    bool folder;
    bool enabled;
  } cases[] = {
      {std::nullopt, false, false},
      {std::nullopt, true, true},
      {R"({"local-library":{"enabled":true}})", false, true},
      {R"({"local-library":{"enabled":false}})", true, false},
      {R"({"local-library":{"enabled":"yes"}})", false, false},
      {R"({"local-library":true})", true, true},
      {"not json", true, true},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.packs) write_text(data / "packs.json", *c.packs);
    if (c.folder) use_library();
    EXPECT_EQ(publish::pack_enabled(), c.enabled) << c.packs.value_or("(missing)") << " folder " << c.folder;
  }
}

// The entry is replaced as a whole, so its "note" goes, while "other" keeps its extra "x". The
// keys come out sorted, as nlohmann's default object is an ordered map.
TEST_F(Library, SetPackEnabledReplacesOneEntryAndKeepsTheRest) {
  write_text(data / "packs.json", R"({"other":{"enabled":true,"x":1},"local-library":{"enabled":true,"note":"n"}})");
  publish::set_pack_enabled("local-library", false);
  EXPECT_EQ(platform_read(data / "packs.json"), R"({"local-library":{"enabled":false},"other":{"enabled":true,"x":1}})");

  write_text(data / "packs.json", "[\"not an object\"]");
  publish::set_pack_enabled("", true);
  EXPECT_EQ(platform_read(data / "packs.json"), R"({"":{"enabled":true}})");
  // Written by rename: no temporary file is left beside it.
  for (const auto& entry : fs::directory_iterator(data)) EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
}

TEST_F(Library, LibrarySettingIsTrimmedAndEmptyMeansNone) {
  EXPECT_EQ(publish::get_library(), std::nullopt);
  // The last three bytes are U+3000, the ideographic space, so trimming has to know more than
  // ASCII white space.
  write_text(data / "library_path.txt", " \n\t\xE3\x80\x80");
  EXPECT_EQ(publish::get_library(), std::nullopt);
  write_text(data / "library_path.txt", "/home/me/Docs\xFF");
  EXPECT_EQ(publish::get_library(), std::nullopt);
  publish::set_library("  /home/me/My Docs \n");
  EXPECT_EQ(platform_read(data / "library_path.txt"), "/home/me/My Docs");
  EXPECT_EQ(publish::get_library(), "/home/me/My Docs");
  publish::clear_library();
  EXPECT_FALSE(fs::exists(data / "library_path.txt"));
}

// Depth counts the folders below the library: the file in a/b/c/d is found, the one in a/b/c/d/e
// is a level too deep. Endings match in any case, and a hidden folder hides what is in it.
TEST_F(Library, ScanFindsDocumentsDownToFourLevels) {
  write_doc("top.md", "x");
  write_doc("a/b/c/d/four.txt", "x");
  write_doc("a/b/c/d/e/five.txt", "x");
  write_doc("Notes.PDF", "x");
  write_doc("Plan.Md", "x");
  write_doc("long.markdown", "x");
  write_doc("TXT.TXT", "x");
  write_doc("image.png", "x");
  write_doc("README", "x");
  write_doc("trailing.", "x");
  write_doc(".hidden.md", "x");
  write_doc(".git/notes.md", "x");
  write_doc("sub/.secret/deep.md", "x");
  write_doc("dir.md/inside.md", "x");  // a folder named like a document is a folder
  std::vector<std::string> want{"Notes.PDF", "Plan.Md", "TXT.TXT", "a/b/c/d/four.txt", "dir.md/inside.md",
                                "long.markdown", "top.md"};
  EXPECT_EQ(found(), want);
}

TEST_F(Library, ScanStopsAt500Documents) {
  // Each folder stays under the limit with 260 documents; the 520 together pass it, so the count
  // has to run across folders.
  for (int i = 0; i < 260; ++i) write_doc("one/doc" + std::to_string(i) + ".md", "x");
  for (int i = 0; i < 260; ++i) write_doc("two/doc" + std::to_string(i) + ".txt", "x");
  EXPECT_EQ(found().size(), 500u);
}

TEST_F(Library, ScanSurvivesLinkLoopsOddNamesAndUnreadableEntries) {
  write_doc("real.md", "x");
  fs::create_directory_symlink(library.path(), library / "loop");
  fs::create_directory(library / "sub");
  fs::create_directory_symlink("..", library / "sub" / "up");  // sub/up is the library again
  for (int i = 0; i < 40; ++i) fs::create_directory_symlink(".", library / ("self" + std::to_string(i)));
  write_doc("bad\xFF" "name.md", "x");
  write_doc("\xFF.hidden-looking.txt", "x");  // not UTF-8, so not hidden
  fs::create_symlink(library / "missing.md", library / "gone.md");
  ::mkfifo((library / "pipe.txt").c_str(), 0644);
  write_doc("locked/inner.md", "x");
  ::chmod((library / "locked").c_str(), 0);
  // No check names locked/inner.md, since root can read a folder of mode 0 and others cannot. The
  // mode is put back before the checks so that the temporary folder can be deleted.
  auto names = found();
  ::chmod((library / "locked").c_str(), 0755);
  EXPECT_EQ(std::count(names.begin(), names.end(), "real.md"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "bad\xFF" "name.md"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "\xFF.hidden-looking.txt"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "gone.md"), 1);  // looked at later, and skipped then
  // The pipe is listed by its name; opening it to read would block, as nothing writes to it.
  EXPECT_EQ(std::count(names.begin(), names.end(), "pipe.txt"), 1);
  for (const auto& name : names) EXPECT_EQ(name.find("loop/"), std::string::npos) << name;
  for (const auto& name : names) EXPECT_EQ(name.find("self"), std::string::npos) << name;
}

}  // namespace
