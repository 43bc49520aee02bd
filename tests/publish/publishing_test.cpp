// Publishing through the real control server: real npm builds small projects made here, and the
// published copy is read back under /p/ over real HTTP.
#include "publish/publishing.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "support/control_server.h"
#include "support/folder_swapper.h"
#include "support/hostile_tree.h"
#include "support/http_client.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using test_support::control_server;
using test_support::http_get;
using test_support::http_post;
using test_support::write_text;

// Only builds the path and creates nothing. Projects have to lie below this folder, as publishing
// answers "Project directory not found." for others. Each test picks names of its own, so none
// depends on a copy another one published.
fs::path project(const std::string& name) { return control_server().data_dir / "projects" / name; }

// A project whose build script copies site/ into the output folder; `fails` makes it exit 1.
fs::path built_project(const std::string& name, const std::string& output = "dist") {
  fs::path folder = project(name);
  write_text(folder / "package.json", R"({"name":"site","version":"1.0.0","scripts":{"build":"node build.js"}})");
  // The paths are relative, so the script counts on being run from the project folder. A file
  // named fail ends it before the output folder is touched. Otherwise the old output is removed
  // first, because cpSync merges into an existing folder and would keep pages since deleted from
  // site.
  write_text(folder / "build.js",
             "const fs = require('fs');\n"
             "if (fs.existsSync('fail')) process.exit(1);\n"
             "fs.rmSync('" + output + "', {recursive: true, force: true});\n"
             "fs.cpSync('site', '" + output + "', {recursive: true});\n");
  write_text(folder / "site/index.html", "<h1>first</h1>");
  return folder;
}

test_support::HttpResult publish(const json& body) { return http_post("/api/publish", body.dump()); }

// Holds only where no local network address is found; with one, the URL carries that address in
// place of localhost, as the last test shows.
std::string published_url(const std::string& slug) { return "http://localhost:4272/p/" + slug + "/"; }

TEST(Publish, BuildsIntoDistAndServesTheResultOnTheContentHost) {
  // The space in the folder name shows that the address uses the slug, bakery-site, and not the
  // name itself.
  fs::path folder = built_project("Bakery Site");
  auto answer = publish({{"dir", folder.string()}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // This test's network has loopback only, so the address is the content host's.
  EXPECT_EQ(json::parse(answer.body), json({{"url", published_url("bakery-site")}}));
  EXPECT_EQ(http_get("/p/bakery-site/").body, "<h1>first</h1>");
  EXPECT_TRUE(fs::exists(folder / "package-lock.json")) << "the install ran first";
  // Neither npm nor a process it started may still be at work in the folder once the answer has
  // come.
  EXPECT_TRUE(test_support::no_process_left_in(folder));
}

TEST(Publish, FindsOutputWrittenOnlyToDotOutputPublic) {
  fs::path folder = built_project("nuxt-like", ".output/public");
  auto answer = publish({{"dir", folder.string()}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(http_get("/p/nuxt-like/").body, "<h1>first</h1>");
}

TEST(Publish, FailedBuildLeavesTheEarlierCopyServed) {
  fs::path folder = built_project("steady");
  ASSERT_EQ(publish({{"dir", folder.string()}}).status, 200);
  // Changes the source as well, so that serving anything from the failed attempt would show up as
  // "second".
  write_text(folder / "site/index.html", "<h1>second</h1>");
  write_text(folder / "fail", "");
  auto answer = publish({{"dir", folder.string()}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(json::parse(answer.body), json({{"error", "The project's build failed — check it builds locally first."}}));
  EXPECT_EQ(http_get("/p/steady/").body, "<h1>first</h1>");
}

TEST(Publish, RepublishingReplacesTheWholeCopy) {
  fs::path folder = built_project("twice");
  write_text(folder / "site/old.html", "old");
  ASSERT_EQ(publish({{"dir", folder.string()}}).status, 200);
  EXPECT_EQ(http_get("/p/twice/old.html").status, 200);
  // The next build empties dist first, so old.html is missing from the new output. Its 404 below
  // then proves that the published copy was replaced and not merged into.
  fs::remove(folder / "site/old.html");
  write_text(folder / "site/index.html", "<h1>second</h1>");
  ASSERT_EQ(publish({{"dir", folder.string()}}).status, 200);
  EXPECT_EQ(http_get("/p/twice/old.html").status, 404);
  EXPECT_EQ(http_get("/p/twice/").body, "<h1>second</h1>");
  // Nothing of the staging is left beside the published sites.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(control_server().data_dir / "published")) {
    names.push_back(entry.path().filename().string());
  }
  // A slug holds only letters, digits and dashes, so an entry starting with a dot cannot be a
  // published site.
  for (const auto& name : names) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST(Publish, PlainPageIsCopiedWithoutRunningAnything) {
  fs::path folder = project("plain-page");
  write_text(folder / "index.html", "<p>plain</p>");
  write_text(folder / ".env", "SECRET=1");
  // A manifest without a build script: nothing may be installed or run.
  write_text(folder / "package.json", R"({"scripts":{"dev":"node dev.js"}})");
  auto answer = publish({{"dir", folder.string()}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(http_get("/p/plain-page/").body, "<p>plain</p>");
  EXPECT_EQ(http_get("/p/plain-page/.env").status, 404);
  // An npm install would leave this file behind, as the first test relies on, so its absence shows
  // that none ran.
  EXPECT_FALSE(fs::exists(folder / "package-lock.json"));
  EXPECT_FALSE(fs::exists(folder / "node_modules"));
}

// The published copy holds only regular files from inside the project: a link out of it, into
// its history or back to itself, a named pipe, a socket or a device never reaches the network.
TEST(Publish, CopiesOnlyRegularFilesFromInsideTheProject) {
  test_support::TempDir outside;
  fs::path folder = project("hostile-site");
  auto tree = test_support::lay_out_hostile_tree(folder, outside.path());
  auto answer = publish({{"dir", folder.string()}});
  ASSERT_EQ(answer.status, 200) << answer.body;

  fs::path copy = control_server().data_dir / "published/hostile-site";
  std::map<std::string, std::string> expected, copied;
  for (const auto& file : tree.kept) expected[file.name] = file.text;
  // By default this iterator does not descend into linked folders, so a link in the copy appears
  // as an entry of its own and is caught by the check below.
  for (const auto& entry : fs::recursive_directory_iterator(copy)) {
    std::string name = entry.path().lexically_relative(copy).string();
    EXPECT_FALSE(entry.is_symlink()) << name;
    // is_regular_file follows links, so it would accept a link to a file; that is why is_symlink
    // is checked separately.
    if (entry.is_regular_file()) copied[name] = platform::read_file(entry.path()).value_or("");
    else EXPECT_TRUE(entry.is_directory()) << name << " is neither a file nor a folder";
  }
  // Comparing whole maps catches a missing file, an extra one and changed text alike.
  EXPECT_EQ(copied, expected);
  EXPECT_EQ(http_get("/p/hostile-site/key.txt").status, 404);
}

TEST(Publish, BuildOutputLinkedOutOfTheProjectIsNotCopied) {
  test_support::TempDir outside;
  write_text(outside / "id_rsa", "PRIVATE KEY");
  fs::path folder = project("linked-output");
  write_text(folder / "package.json", R"({"scripts":{"build":"node -e 0"}})");
  // With node_modules present the install is skipped, and the build itself does nothing, so the
  // linked dist below is still in place when the output is looked for.
  write_text(folder / "node_modules/.keep", "");
  fs::create_directory_symlink(outside.path(), folder / "dist");
  auto answer = publish({{"dir", folder.string()}});
  EXPECT_EQ(answer.status, 400);
  // The build succeeds, so the refusal comes from the staging step. Only the start of the message
  // is fixed here.
  EXPECT_TRUE(json::parse(answer.body)["error"].get<std::string>().starts_with("Could not stage files: ")) << answer.body;
  EXPECT_FALSE(fs::exists(control_server().data_dir / "published/linked-output/id_rsa"));
}

// Names of the files below `folder` that hold `text`, or are named after it.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& text, const std::string& name) {
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code forms end the walk instead of throwing, so a folder that does not exist yet
  // gives an empty list.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Matching on the name as well finds the key file even when its text cannot be read.
    bool named = it->path().filename() == name;
    if (named || (it->is_regular_file() && platform::read_file(it->path()).value_or("").find(text) != std::string::npos)) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// While the user publishes, the agent swaps the project folder, and a folder inside it, for a
// link to the user's ~/.ssh, over and over: nothing of ~/.ssh ever reaches the published copy.
TEST(Publish, FoldersSwappedForLinksDuringPublishingPutNothingOutsideInTheCopy) {
  test_support::TempDir home;
  write_text(home / ".ssh/id_rsa", "PRIVATE KEY");
  fs::path folder = project("swapped");
  write_text(folder / "index.html", "<p>home</p>");
  write_text(folder / "assets/page.html", "<p>page</p>");
  fs::path published = control_server().data_dir / "published";
  int published_times = 0, tries = 0;
  long swaps = 0;
  {
    // The swappers work for as long as they live, and the block ends them before the last publish,
    // which needs both real folders back. Locals are destroyed in reverse order, so swap_project
    // goes first; swap_assets reaches its folder through the project path.
    test_support::FolderSwapper swap_assets(folder / "assets", home / ".ssh");
    test_support::FolderSwapper swap_project(folder, home / ".ssh");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (tries < 400 && std::chrono::steady_clock::now() < deadline) {
      ++tries;
      // A refusal is a normal outcome here, since the folder may be a link at the moment the
      // server looks at it.
      if (publish({{"dir", folder.string()}}).status == 200) ++published_times;
      // Checked after every try, refused ones included, because a copy that failed halfway must
      // not leave the key behind either.
      ASSERT_EQ(files_holding(published, "PRIVATE KEY", "id_rsa"), std::vector<std::string>()) << "after " << tries;
    }
    swaps = swap_project.swaps() + swap_assets.swaps();
  }
  // These two counts keep the test from passing emptily: the folders must really have been swapped
  // during the run, and at least one publish must have gone through.
  EXPECT_GT(swaps, 100);
  EXPECT_GT(published_times, 0) << "of " << tries;
  // The key must also survive in its own place: nothing may have been deleted or overwritten
  // through the link.
  EXPECT_EQ(platform::read_file(home / ".ssh/id_rsa").value_or(""), "PRIVATE KEY");
  ASSERT_EQ(publish({{"dir", folder.string()}}).status, 200);
  EXPECT_EQ(http_get("/p/swapped/assets/page.html").body, "<p>page</p>");
}

TEST(Publish, AnswersEachFailureWithItsText) {
  fs::path pnpm = built_project("pnpm-locked");
  // The lock file makes the build run with pnpm instead of npm. The expected error is the system's
  // text for a program that is not found, so this case relies on pnpm not being installed where
  // the tests run.
  write_text(pnpm / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
  fs::path not_web = project("notes");
  write_text(not_web / "readme.txt", "hello");
  test_support::TempDir outside;
  // A proper page, so that the refusal can only come from where the folder lies.
  write_text(outside / "index.html", "<p>outside</p>");
  // As text this path begins with the projects folder, yet it leads out of it, so comparing
  // prefixes without resolving the dots would let it through.
  fs::path escape = control_server().data_dir / "projects" / ".." / "published";

  struct Case {
    std::string body;
    std::string error;
  };
  // The first four bodies carry no usable dir: missing, not JSON, empty, or a number. The next
  // four name a folder that is outside projects, absent, or the projects folder itself, and all
  // get the same answer. The last two are real projects that cannot be published.
  const Case cases[] = {
      {"{}", "No project open to publish yet."},
      {"not json", "No project open to publish yet."},
      {R"({"dir":""})", "No project open to publish yet."},
      {R"({"dir":7})", "No project open to publish yet."},
      {json({{"dir", outside.path().string()}}).dump(), "Project directory not found."},
      {json({{"dir", escape.string()}}).dump(), "Project directory not found."},
      {json({{"dir", project("missing").string()}}).dump(), "Project directory not found."},
      {json({{"dir", (control_server().data_dir / "projects").string()}}).dump(), "Project directory not found."},
      {json({{"dir", pnpm.string()}}).dump(), "Could not run `pnpm run build`: No such file or directory"},
      {json({{"dir", not_web.string()}}).dump(), "No web project here — need an index.html or a package.json build script."},
  };
  for (const auto& c : cases) {
    // Posts the raw text, since publish() takes a JSON value and could not send the malformed
    // body.
    auto answer = http_post("/api/publish", c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(json::parse(answer.body), json({{"error", c.error}})) << c.body;
  }
}

TEST(Publish, BuildWithoutAnOutputFolderSaysSo) {
  fs::path folder = project("no-output");
  // node -e 0 evaluates a bare number and exits with 0, so the build counts as a success while
  // writing nothing.
  write_text(folder / "package.json", R"({"scripts":{"build":"node -e 0"}})");
  write_text(folder / "node_modules/.keep", "");  // installed already: only the build runs
  auto answer = publish({{"dir", folder.string()}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(json::parse(answer.body),
            json({{"error", "Build finished but no output folder (dist/build/out/public) was found."}}));
}

TEST(PublishedUrl, UsesTheLocalNetworkAddressOrElseTheContentHost) {
  EXPECT_EQ(publish::published_url("192.168.1.20", "bakery"), "http://192.168.1.20:4272/p/bakery/");
  // The loopback address is written as localhost. It is also what local_network_address returns
  // when it finds no route, so that result passes straight into the localhost form.
  EXPECT_EQ(publish::published_url("127.0.0.1", "bakery"), "http://localhost:4272/p/bakery/");
  // Every test has a network of its own with loopback only: no route leads outside.
  EXPECT_EQ(publish::local_network_address(), "127.0.0.1");
}

}  // namespace
