/*
 * Turns two constant tables into the access authority that the application context carries.
 * GRANTED decides which commands are allowed, while DESCRIPTIONS only adds a readable text for
 * each facility. permission_set() joins facility and command names into keys and attaches the same
 * window grant to each of them, then adds the address patterns for the opener.
 */
#include "config/permissions.h"

#include <utility>
#include <vector>

namespace run_ {
namespace {

// The granted commands by facility: read-only application, window and web-view queries,
// events, images, menus, paths, resources, tray, the open dialog and the opener.
const std::vector<std::pair<const char*, std::vector<const char*>>> GRANTED = {
    {"app", {"version", "name", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
             "register_listener", "remove_listener"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
              "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu", "set_as_help_menu",
              "text", "set_text", "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked",
              "set_icon"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
              "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
              "set_menu_on_left_click"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}},
    {"window", {"get_all_windows", "available_monitors", "current_monitor", "primary_monitor",
                "monitor_from_point", "cursor_position", "inner_position", "outer_position", "inner_size",
                "outer_size", "scale_factor", "theme", "title", "activity_name", "scene_identifier", "is_focused",
                "is_visible", "is_maximized", "is_minimized", "is_fullscreen", "is_resizable", "is_decorated",
                "is_enabled", "is_always_on_top", "is_closable", "is_maximizable", "is_minimizable",
                "toggle_maximize"}},
    {"dialog", {"open"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
};

// An entry here allows nothing by itself: "updater" has a text but no row in GRANTED, so the loop
// over GRANTED adds no command for it.
const std::vector<std::pair<const char*, const char*>> DESCRIPTIONS = {
    {"app", "read the application's identity and version"},
    {"event", "emit and listen to events"},
    {"image", "create images and read their pixels"},
    {"menu", "build and show menus"},
    {"path", "path utilities"},
    {"resources", "close resource handles"},
    {"tray", "manage the tray icon"},
    {"webview", "read web-view positions and sizes"},
    {"window", "read window state"},
    {"dialog", "show the open dialog"},
    {"opener", "open addresses and reveal files"},
    {"updater", "check for and install updates"},
};

}  // namespace

std::expected<platform::AccessAuthority, std::string> permission_set() {
  platform::AccessAuthority authority;
  for (const auto& [facility, text] : DESCRIPTIONS) authority.descriptions[facility] = text;

  // One grant for every command: the two windows, local content only.
  platform::CommandGrant grant{.windows = {"main", "notebook"}};
  // The patterns are checked before any command is granted, so a bad one ends in an error that
  // names it, and no authority is returned. Both present names are plain text without wildcards.
  for (const std::string& pattern : grant.windows) {
    if (!platform::valid_glob(pattern)) return std::unexpected("invalid window pattern " + pattern);
  }
  // Keys have the form facility:command, so the "dialog" row gives "dialog:open". The prefix keeps
  // equal command names apart, such as "new" under image, menu and tray. Assignment replaces what
  // a key held, so a command listed twice in a row still ends up with one grant.
  for (const auto& [facility, commands] : GRANTED) {
    for (const char* command : commands) authority.allowed[std::string(facility) + ":" + command] = {grant};
  }
  authority.facility_scopes["opener"] = {.allow = {"mailto:*", "tel:*", "http://*", "https://*"}};
  return authority;
}

}  // namespace run_
