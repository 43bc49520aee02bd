// The permission set over the access check: which calls are granted, to which windows, for
// which content, and the opener's address scope.
#include "config/permissions.h"

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "config/embedded.h"

namespace {

const platform::Origin SPLASH{.local = true, .url = "sorvanel://localhost/index.html"};
// Served from loopback, yet not local: what counts is the flag, so pages from the user's own
// machine get no grants either.
const platform::Origin SHELL{.local = false, .url = "http://127.0.0.1:4272/"};
const platform::Origin NOTEBOOK{.local = false, .url = "http://127.0.0.1:8799/"};

struct Case {
  const char* command;
  const char* window;
  platform::Origin origin;
  bool granted;
};

TEST(PermissionSet, AccessCheckTable) {
  auto authority = run_::permission_set();
  ASSERT_TRUE(authority.has_value()) << authority.error();
  // Reads and harmless actions stand next to their refused neighbours, such as title beside
  // set_title, so a grant that is too wide shows up as a wrong row.
  const Case cases[] = {
      {"window:title", "main", SPLASH, true},
      {"window:title", "notebook", SPLASH, true},
      {"window:set_title", "main", SPLASH, false},
      {"window:set_size", "main", SPLASH, false},
      {"window:close", "main", SPLASH, false},
      {"window:toggle_maximize", "main", SPLASH, true},
      {"webview:webview_size", "main", SPLASH, true},
      {"webview:set_zoom", "main", SPLASH, false},
      {"app:version", "main", SPLASH, true},
      {"app:exit", "main", SPLASH, false},
      {"app:hide", "main", SPLASH, false},
      {"app:set_theme", "main", SPLASH, false},
      {"dialog:open", "main", SPLASH, true},
      {"dialog:message", "main", SPLASH, false},
      {"dialog:save", "main", SPLASH, false},
      {"opener:open_url", "main", SPLASH, true},
      {"opener:reveal_item_in_dir", "notebook", SPLASH, true},
      {"opener:open_path", "main", SPLASH, false},
      {"window:outer_size", "main", SPLASH, true},
      {"window:available_monitors", "notebook", SPLASH, true},
      {"window:set_fullscreen", "main", SPLASH, false},
      {"window:minimize", "main", SPLASH, false},
      {"webview:get_all_webviews", "main", SPLASH, true},
      {"path:resolve_directory", "main", SPLASH, true},
      {"event:emit_to", "main", SPLASH, true},
      {"event:listen", "notebook", SPLASH, true},
      {"menu:popup", "main", SPLASH, true},
      {"resources:close", "main", SPLASH, true},
      {"app:set_theme", "notebook", SPLASH, false},
      {"updater:check", "main", SPLASH, false},
      {"updater:download_and_install", "notebook", SPLASH, false},
      // Remote content gets nothing, the open dialog included.
      {"window:title", "main", SHELL, false},
      {"dialog:open", "main", SHELL, false},
      {"app:version", "notebook", NOTEBOOK, false},
      {"event:listen", "notebook", SHELL, false},
      {"menu:new", "main", SHELL, false},
      {"opener:reveal_item_in_dir", "main", SHELL, false},
      {"path:join", "notebook", NOTEBOOK, false},
      // Other windows get nothing; the label is matched whole.
      {"window:title", "preview", SPLASH, false},
      {"window:title", "main2", SPLASH, false},
      {"window:title", "", SPLASH, false},
      {"unknown", "main", SPLASH, false},
  };
  for (const Case& c : cases) {
    // resolve gives the grants that match, and an empty result means refused. The label is passed
    // for both the window and the webview.
    bool granted = !authority->resolve(c.command, c.window, c.window, c.origin).empty();
    EXPECT_EQ(granted, c.granted) << c.command << " from " << c.window << " at " << c.origin.url;
  }
}

// Pins the whole set, where the table above only samples it: a command added to or taken from the
// permissions must change this count.
TEST(PermissionSet, GrantsNinetyFiveCommandsWithOneLocalGrantEach) {
  auto authority = run_::permission_set();
  ASSERT_TRUE(authority.has_value());
  EXPECT_EQ(authority->allowed.size(), 95u);
  EXPECT_TRUE(authority->denied.empty());
  EXPECT_TRUE(authority->command_scopes.empty());
  EXPECT_TRUE(authority->app_commands.empty());
  // What holds for each grant here explains the refusals in the table: two exact window labels, no
  // webview labels and no remote address, so only local content in those windows can match.
  for (const auto& [command, grants] : authority->allowed) {
    ASSERT_EQ(grants.size(), 1u) << command;
    EXPECT_EQ(grants[0].windows, (std::vector<std::string>{"main", "notebook"})) << command;
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].remote_url.has_value());
    // The updater may not be reached from a page through any granted command.
    EXPECT_NE(platform::command_facility(command), "updater") << command;
  }
}

TEST(PermissionSet, OpenerScope) {
  auto authority = run_::permission_set();
  ASSERT_TRUE(authority.has_value());
  // Compared in order, so moving an entry also fails here.
  EXPECT_EQ(authority->facility_scopes.at("opener").allow,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  const std::pair<const char*, bool> cases[] = {
      {"mailto:someone@example.org", true}, {"tel:+31201234567", true},  {"http://example.org/a?b", true},
      {"https://example.org/", true},       {"file:///etc/passwd", false}, {"ftp://example.org/", false},
      {"javascript:alert(1)", false},       {"HTTPS://example.org/", false}, {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(authority->scope_allows("opener", url), allowed) << url;
  // A facility without a scope of its own allows no address, even one that the opener would
  // accept.
  EXPECT_FALSE(authority->scope_allows("dialog", "https://example.org/"));
}

// The context must carry the full set, not an empty default, so the same count of 95 is expected.
TEST(PermissionSet, IsPartOfTheApplicationContext) {
  auto context = run_::inner(run_::splash_assets());
  ASSERT_TRUE(context.has_value());
  ASSERT_TRUE(context->access_authority.has_value());
  EXPECT_EQ(context->access_authority->allowed.size(), 95u);
}

// Uses a small authority built by hand, to test rules that the real set doesn't use: remote
// addresses, window patterns and denials.
TEST(AccessCheck, RemoteGrantsAndTheDenyList) {
  platform::AccessAuthority authority;
  // The pattern "w*" covers the window "win". Because the grant names a remote address, it serves
  // that content alone: another host is refused, and so is local content.
  authority.allowed["app:name"] = {{.windows = {"w*"}, .remote_url = "https://good.example/*"}};
  authority.allowed["app:version"] = {{.windows = {"*"}}};
  // A denial wins over a matching grant. "main" is covered by "*" above but loses app:version,
  // while "other" keeps it.
  authority.denied["app:version"] = {{.windows = {"main"}}};
  platform::Origin good{.local = false, .url = "https://good.example/page"};
  EXPECT_FALSE(authority.resolve("app:name", "win", "win", good).empty());
  EXPECT_TRUE(authority.resolve("app:name", "win", "win", {.local = false, .url = "https://bad.example/"}).empty());
  EXPECT_TRUE(authority.resolve("app:name", "win", "win", {.local = true, .url = ""}).empty());
  EXPECT_TRUE(authority.resolve("app:version", "main", "main", {.local = true}).empty());
  EXPECT_FALSE(authority.resolve("app:version", "other", "other", {.local = true}).empty());
}

}  // namespace
