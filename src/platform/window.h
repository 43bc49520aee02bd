// What the program asks of the window shell: windows with a web view, the menu bar, and the
// events they report. The shell itself lives in window_shell.cpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

class AppHandle;

// A script that one origin's pages get from the window: it runs at the start of every
// top-level document of exactly that origin ("http://127.0.0.1:4272"), before the page's own
// scripts and in their world, and nowhere else (not in frames, not on any other origin or
// port, not in a sandboxed document, whose origin is opaque).
struct OriginScript {
  std::string origin;  // scheme "://" host [":" port]
  std::string source;
};

// The source as the web view runs it: `source` behind the test of the document's origin.
std::string origin_guarded_source(const OriginScript& script);

// What the user is asked when the program is to quit while a window's page objects to being
// left (its beforeunload handlers say so: unsaved work, work under way).
struct QuitQuestion {
  std::string text;    // the question
  std::string detail;  // what quitting now would cost
  // Offers to save first: the body of an async function run in the page, whose result true
  // means saved (quitting goes on) and anything else that the user stays. Empty: no offer.
  std::string save_script;
};

// A window with one web view.
struct WindowConfig {
  std::string label;  // unique among the open windows
  std::string url;    // the address the web view loads first
  std::string title;
  int width = 800, height = 600;          // inner size
  int min_width = 0, min_height = 0;      // minimum inner size; 0: none
  bool centered = false;
  // Closing the window (its close button, Close Window) first lets the page's beforeunload ask
  // the user; the window stays when the user says so.
  bool ask_before_close = false;
  // Quitting (Quit from any window, closing a window that quits) first asks the page, then the
  // user when it objects; staying keeps every window. Empty: quitting closes it unasked.
  std::optional<QuitQuestion> quit_question;
  // Closing the window quits the program, asking as Quit does.
  bool closing_quits = false;
  // Decides the window's own navigations (link clicks, scripts, forms and redirects of its main
  // frame) and every request for a new window: true lets it load, false refuses it and the
  // window keeps its page. Frames inside the page load in place without asking, except for
  // addresses that no server gives (schemes other than http and https). Empty: all loads.
  std::function<bool(const std::string& url)> on_navigation;
  std::optional<OriginScript> origin_script;
};

enum class WindowEvent { destroyed };
enum class RunEvent { exit };  // the event loop has ended

// An item of the program's own: its activation is reported by id.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;  // GTK accelerator text, e.g. "<Control>n"
};

// The shell's standard items, each doing its usual job.
enum class StandardItem {
  close_window, quit, undo, redo, cut, copy, paste, select_all, fullscreen, minimize, maximize,
  separator
};

struct Submenu {
  std::string text;
  std::vector<std::variant<MenuItem, StandardItem>> items;
};

struct Menu {
  std::vector<Submenu> submenus;
  // The shell's standard menu bar of this platform: File, Edit, View and Window.
  static Menu default_for_platform();
  void append(Submenu submenu) { submenus.push_back(std::move(submenu)); }
};

using WindowEventHandler =
    std::function<void(AppHandle& app, const std::string& label, WindowEvent event)>;
using RunEventHandler = std::function<void(AppHandle& app, RunEvent event)>;
using MenuEventHandler = std::function<void(AppHandle& app, const std::string& id)>;

}  // namespace platform
