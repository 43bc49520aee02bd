/*
 * Exercises /api/library and /api/packs over HTTP against the control server whose data directory
 * the fixture clears. The tests look at both sides: the answer, and the bytes a POST leaves in
 * library_path.txt or packs.json. They also plant or remove those files between requests and
 * expect the next answer to follow. Many bodies are compared as exact text, which fixes the order
 * of the keys as well as their values.
 */
#include <nlohmann/json.hpp>

#include "grounding_fixture.h"
#include "platform/files.h"
#include "publish/response.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using test_support::http_get;
using test_support::http_post;
using test_support::write_text;

class GroundingRoutes : public test_support::GroundingTest {
 protected:
  // The count is fixed at 2, so a test that uses this must first put exactly two documents into
  // the library folder.
  std::string library_answer() {
    return "{\"path\":" + publish::json_str(library.path().string()) + ",\"count\":2}";
  }
  // The manifest lists the local library at index 0 and the embeddings pack at index 1.
  nlohmann::json pack(const std::string& body, size_t index) { return nlohmann::json::parse(body)["packs"][index]; }
};

TEST_F(GroundingRoutes, LibraryGetShowsTheFolderAndItsDocumentCount) {
  auto none = http_get("/api/library");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"path":"","count":0})");
  EXPECT_EQ(none.header("Access-Control-Allow-Origin"), "*");

  write_doc("a.md", "x");
  write_doc("sub/b.pdf", "x");
  write_doc("c.png", "x");
  use_library();
  // The query must not keep the route from matching. Of the three files c.png is no document,
  // which gives the count of 2.
  auto set = http_get("/api/library?fresh=1");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, library_answer());
}

TEST_F(GroundingRoutes, LibraryPostStoresTrimmedFoldersAndClearsOnEmpty) {
  write_doc("a.md", "x");
  write_doc("b.txt", "x");
  auto stored = http_post("/api/library", nlohmann::json{{"path", "  " + library.path().string() + "\n"}}.dump());
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, library_answer());
  EXPECT_EQ(platform::read_file(data / "library_path.txt").value_or(""), library.path().string());

  // Anything without a usable path text clears the setting instead of being refused: blanks,
  // broken JSON, a number, an empty body.
  struct Case {
    std::string body;
  } clears[] = {{R"({"path":""})"}, {R"({"path":"   "})"}, {"not json"}, {R"({"path":7})"}, {""}};
  for (const auto& c : clears) {
    // Stored again for each case, as otherwise only the first would have a setting to clear.
    write_text(data / "library_path.txt", library.path().string());
    auto cleared = http_post("/api/library", c.body);
    EXPECT_EQ(cleared.status, 200) << c.body;
    EXPECT_EQ(cleared.body, R"({"path":"","count":0})") << c.body;
    EXPECT_FALSE(fs::exists(data / "library_path.txt")) << c.body;
  }
}

TEST_F(GroundingRoutes, LibraryPostRefusesWhatIsNotAFolder) {
  // A folder is set beforehand so that the test can see a refusal leave the stored one in place.
  use_library();
  write_doc("file.md", "x");
  for (const auto& path : {(library / "missing").string(), (library / "file.md").string()}) {
    auto refused = http_post("/api/library", nlohmann::json{{"path", path}}.dump());
    EXPECT_EQ(refused.status, 400) << path;
    nlohmann::json refusal = {{"error", "that folder doesn't exist (looked for " + path + ")"}};
    EXPECT_EQ(refused.body, refusal.dump());
    EXPECT_EQ(platform::read_file(data / "library_path.txt").value_or(""), library.path().string());
  }
  // A link to a folder is a folder.
  fs::create_directory_symlink(library.path(), library / "link");
  EXPECT_EQ(http_post("/api/library", nlohmann::json{{"path", (library / "link").string()}}.dump()).status, 200);
}

// A folder may be typed as "~/…", "~" or relative to the home folder; a missing one is named
// in full in the refusal.
TEST_F(GroundingRoutes, LibraryPathMayBeGivenFromTheHomeFolder) {
  test_support::TempDir home;
  fs::path notes = home.path() / "Documents/notes";
  fs::create_directories(notes);
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // This changes HOME for the whole test process, so the saved value is put back at the end.
  setenv("HOME", home.path().c_str(), 1);
  struct Case {
    std::string typed;
    fs::path folder;
  } cases[] = {{"~/Documents/notes", notes}, {"Documents/notes", notes}, {" ~ ", home.path()}, {notes.string(), notes}};
  for (const auto& c : cases) {
    auto stored = http_post("/api/library", nlohmann::json{{"path", c.typed}}.dump());
    EXPECT_EQ(stored.status, 200) << c.typed << stored.body;
    // The answer holds the full path, not the text as typed: " ~ " is trimmed and becomes the home
    // folder, and "Documents/notes" is taken from there and not from the working directory.
    EXPECT_EQ(nlohmann::json::parse(stored.body)["path"], c.folder.string()) << c.typed;
  }
  auto refused = http_post("/api/library", R"({"path":"~/Documents/nowhere"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"],
            "that folder doesn't exist (looked for " + (home.path() / "Documents/nowhere").string() + ")");
  setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(GroundingRoutes, PacksGetWritesTheManifest) {
  write_doc("a.md", "x");
  use_library();
  auto answer = http_get("/api/packs");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
  // No packs.json exists here, so "enabled" is true for the library only because a folder is set.
  // Once the setting is removed below, the same pack shows as off with a null folder.
  EXPECT_EQ(answer.body,
            "{\"packs\":[{\"available\":true,\"config\":{\"count\":1,\"folder\":" + publish::json_str(library.path().string()) +
                "},\"dataPath\":\"Reads a folder on this Mac and grounds builds in it \xE2\x80\x94 nothing leaves your "
                "machine.\",\"enabled\":true,\"id\":\"local-library\",\"kind\":\"source\",\"name\":\"Local document "
                "library\",\"runs\":\"desktop\",\"summary\":\"Ground new pages in your own documents (PDFs, notes), "
                "cited by file name.\"},{\"available\":false,\"config\":{\"note\":\"Comes with the opt-in embeddings "
                "build.\"},\"dataPath\":\"Embeds your documents locally \xE2\x80\x94 nothing, not even the embeddings, "
                "leaves your machine.\",\"enabled\":false,\"id\":\"local-embeddings\",\"kind\":\"source\",\"name\":"
                "\"Local semantic search\",\"runs\":\"desktop\",\"summary\":\"Smarter library retrieval using "
                "on-device, open-source embeddings.\"}]}");

  fs::remove(data / "library_path.txt");
  auto bare = pack(http_get("/api/packs").body, 0);
  EXPECT_EQ(bare["config"].dump(), R"({"count":0,"folder":null})");
  EXPECT_EQ(bare["enabled"], false);
}

TEST_F(GroundingRoutes, PacksPostSwitchesOnlyWithAStringIdAndABooleanSwitch) {
  use_library();
  // With a folder set the pack would be on by default, so switching it off shows that the stored
  // switch wins and gives the ignored requests below a state they could wrongly change.
  auto off = http_post("/api/packs", R"({"id":"local-library","enabled":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(pack(off.body, 0)["enabled"], false);
  EXPECT_EQ(platform::read_file(data / "packs.json").value_or(""), R"({"local-library":{"enabled":false}})");

  // A request with a missing or wrongly typed field is answered with 200 and the unchanged
  // manifest, not with an error.
  for (const std::string body : {R"({"id":"local-library","enabled":"true"})", R"({"id":5,"enabled":true})",
                                 R"({"enabled":true})", "[1]", "junk"}) {
    auto ignored = http_post("/api/packs", body);
    EXPECT_EQ(ignored.status, 200) << body;
    EXPECT_EQ(pack(ignored.body, 0)["enabled"], false) << body;
  }
  EXPECT_EQ(platform::read_file(data / "packs.json").value_or(""), R"({"local-library":{"enabled":false}})");

  // The embeddings pack can be switched in the file but is never shown as on.
  auto embeddings = http_post("/api/packs", R"({"id":"local-embeddings","enabled":true})");
  EXPECT_EQ(pack(embeddings.body, 1)["enabled"], false);
  // An empty id is still a string, so it is stored under the empty key, which sorts first.
  http_post("/api/packs", R"({"id":"","enabled":true})");
  EXPECT_EQ(platform::read_file(data / "packs.json").value_or(""),
            R"({"":{"enabled":true},"local-embeddings":{"enabled":true},"local-library":{"enabled":false}})");
}

TEST_F(GroundingRoutes, PacksFileThatIsNotAnObjectIsReplaced) {
  write_text(data / "packs.json", "[true]");
  // An array holds no switch and no folder is set, so the pack is off; the POST then writes a new
  // object in place of the array.
  EXPECT_EQ(pack(http_get("/api/packs").body, 0)["enabled"], false);
  auto on = http_post("/api/packs", R"({"id":"local-library","enabled":true})");
  EXPECT_EQ(pack(on.body, 0)["enabled"], true);
  EXPECT_EQ(platform::read_file(data / "packs.json").value_or(""), R"({"local-library":{"enabled":true}})");
}

// A known path with another method gets the plain 404 answer, not a 405.
TEST_F(GroundingRoutes, OtherMethodsAreNotFound) {
  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    for (const char* target : {"/api/library", "/api/packs"}) {
      auto answer = test_support::http({.method = method, .target = target});
      EXPECT_EQ(answer.status, 404) << method << " " << target;
      EXPECT_EQ(answer.body, R"({"error":"not found"})");
    }
  }
}

}  // namespace
