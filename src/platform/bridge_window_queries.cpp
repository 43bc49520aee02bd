// Read-only queries about the application, the windows, their web views and the monitors.
// Sizes and positions are in GTK's logical pixels; "scaleFactor" gives the device pixels per
// logical one.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/bridge_commands.h"

namespace platform::bridge {
namespace {

// The caller's window is kept as a plain widget; the checked cast gives the type that the
// gtk_window calls need.
GtkWindow* gtk_window(const Call& call) { return GTK_WINDOW(call.caller.window); }

// The window's state flags as the window system reports them; none before it is shown.
GdkWindowState window_state(const Call& call) {
  GdkWindow* gdk = gtk_widget_get_window(call.caller.window);
  // GDK has no window object until the widget is realized, so a null here means no flags instead
  // of a failed call.
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// Masks one bit out of the state, so other flags set at the same time do not matter. A window
// without a GdkWindow therefore answers false, not an error.
Result state_flag(const Call& call, GdkWindowState flag) { return (window_state(call) & flag) != 0; }

Json size(int width, int height) { return {{"width", width}, {"height", height}}; }
Json position(int x, int y) { return {{"x", x}, {"y", y}}; }

// Describes one monitor as JSON, or gives null for a null pointer, so callers can pass on the
// result of a GDK lookup without testing it first. The geometry is the whole monitor; the work
// area leaves out space kept for panels and docks.
Json monitor(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle area{}, work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  // The string belongs to the monitor and must not be freed. It is null when the model is unknown,
  // which the pages see as a null name.
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"position", position(area.x, area.y)},
          {"size", size(area.width, area.height)},
          {"workArea", {{"position", position(work.x, work.y)}, {"size", size(work.width, work.height)}}},
          {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
}

GdkDisplay* display_of(const Call& call) { return gtk_widget_get_display(call.caller.window); }

Result window_title(const Call& call) {
  const char* title = gtk_window_get_title(gtk_window(call));
  // A window without a title has a null pointer here, from which a std::string must not be built.
  return std::string(title ? title : "");
}

// Answers both the outer size and the outer position from one rectangle, which includes the window
// manager's frame around the window. Without a GdkWindow there is no frame to measure, so the call
// fails instead of reporting zeros.
Result outer_frame(const Call& call, bool want_size) {
  GdkWindow* gdk = gtk_widget_get_window(call.caller.window);
  if (!gdk) return std::unexpected("the window is not shown");
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return want_size ? size(frame.width, frame.height) : position(frame.x, frame.y);
}

Result inner_position(const Call& call) {
  GdkWindow* gdk = gtk_widget_get_window(call.caller.window);
  if (!gdk) return std::unexpected("the window is not shown");
  int x = 0, y = 0;
  // The origin is that of the GdkWindow itself in root coordinates, so a title bar or border added
  // by the window manager is not counted, unlike in outer_frame.
  gdk_window_get_origin(gdk, &x, &y);
  return position(x, y);
}

// Dark when the theme is asked for its dark variant or is itself a dark one.
Result theme(const Call& call) {
  GtkSettings* settings = gtk_widget_get_settings(call.caller.window);
  gboolean prefer_dark = FALSE;
  char* name = nullptr;
  // The list must end with the null pointer. The theme name comes back as a copy that this
  // function owns, so it is taken into a std::string and then freed.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme_name = name ? name : "";
  g_free(name);
  // The preference wins whatever the theme is called. Without it the name decides: "Adwaita-dark"
  // is dark, "Adwaita" is light.
  bool dark = prefer_dark || theme_name.ends_with("-dark") || theme_name.ends_with(":dark");
  return dark ? "dark" : "light";
}

Result cursor_position(const Call& call) {
  GdkSeat* seat = gdk_display_get_default_seat(display_of(call));
  // A display may have no seat, and a seat may have no pointer; both end in the same error below.
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected("there is no pointer");
  int x = 0, y = 0;
  // The null skips the screen, which is not needed. The coordinates are relative to the root
  // window, not to the caller's window.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return position(x, y);
}

Result available_monitors(const Call& call) {
  GdkDisplay* display = display_of(call);
  Json all = Json::array();
  // The display owns the monitors, so nothing is released here. With no monitors the answer is an
  // empty list, not null.
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) all.push_back(monitor(gdk_display_get_monitor(display, i)));
  return all;
}

Result monitor_from_point(const Call& call) {
  // The key is looked for before it is read, so the subscript meets only keys that exist.
  auto number = [&](const char* key) { return call.args.contains(key) && call.args[key].is_number(); };
  if (!number("x") || !number("y")) return std::unexpected("x and y must be numbers");
  GdkDisplay* display = display_of(call);
  // Fractions are cut off toward zero: 1919.6 becomes 1919.
  int x = call.args["x"].get<int>(), y = call.args["y"].get<int>();
  // GTK names the nearest monitor for any point; a point on none of them has none.
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* each = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(each, &area);
    // The right and bottom edges are exclusive. With two monitors 1920 wide side by side from x =
    // 0, x = 1919 is on the first and x = 1920 on the second, so a shared edge never matches both.
    if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height) return monitor(each);
  }
  // A point off every monitor is a valid question with the answer null; only arguments that are
  // not numbers give an error.
  return Json(nullptr);
}

// Lists the windows in the order the call holds them, as bare labels or as web view entries. A web
// view goes by its window's label, so both fields of an entry hold the same text.
Result all_windows(const Call& call, bool as_web_views) {
  Json all = Json::array();
  for (const BridgeWindow* window : call.windows) {
    all.push_back(as_web_views ? Json{{"label", window->label}, {"windowLabel", window->label}} : Json(window->label));
  }
  return all;
}

// The web view's place inside its window and its size.
Result web_view_area(const Call& call, bool want_size) {
  GtkWidget* view = GTK_WIDGET(call.caller.view);
  GtkAllocation area{};
  gtk_widget_get_allocation(view, &area);
  if (want_size) return size(area.width, area.height);
  int x = 0, y = 0;
  // Maps the view's top left corner into the window's coordinates: a 30 pixel bar above the view
  // gives y = 30. When GTK cannot translate, it stores nothing and the zeros stay.
  gtk_widget_translate_coordinates(view, call.caller.window, 0, 0, &x, &y);
  return position(x, y);
}

// Unlike its neighbours this changes the window. Both GTK calls are requests to the window
// manager, so window:is_maximized may still give the old state just afterwards.
Result toggle_maximize(const Call& call) {
  GtkWindow* window = gtk_window(call);
  gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
  return Json();
}

}  // namespace

void add_window_queries(Table& table) {
  // Wraps each plain function with at_once, so the entries below only have to map a Call to a
  // Result.
  auto add = [&](const char* command, std::function<Result(const Call&)> answer) {
    table.emplace(command, at_once(std::move(answer)));
  };
  add("app:name", [](const Call& c) -> Result { return c.context.package.name; });
  add("app:version", [](const Call& c) -> Result { return c.context.config.version; });
  add("app:identifier", [](const Call& c) -> Result { return c.context.config.identifier; });
  // The version is that of the WebKitGTK library loaded at run time, not of the headers used for
  // the build.
  add("app:shell_version", [](const Call&) -> Result {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  });
  add("app:supports_multiple_windows", [](const Call&) -> Result { return true; });

  add("window:get_all_windows", [](const Call& c) { return all_windows(c, false); });
  add("window:title", window_title);
  // The size leaves out the window manager's frame, and unlike outer_frame this also answers
  // before the window is shown.
  add("window:inner_size", [](const Call& c) -> Result {
    int width = 0, height = 0;
    gtk_window_get_size(gtk_window(c), &width, &height);
    return size(width, height);
  });
  add("window:outer_size", [](const Call& c) { return outer_frame(c, true); });
  add("window:outer_position", [](const Call& c) { return outer_frame(c, false); });
  add("window:inner_position", inner_position);
  add("window:scale_factor", [](const Call& c) -> Result { return gtk_widget_get_scale_factor(c.caller.window); });
  add("window:theme", theme);
  // GTK answers with gboolean, which is an int; without the conversion to bool the pages would get
  // 1 or 0 instead of true or false. The same holds for the other bool conversions below.
  add("window:is_maximized", [](const Call& c) -> Result { return bool(gtk_window_is_maximized(gtk_window(c))); });
  add("window:is_minimized", [](const Call& c) { return state_flag(c, GDK_WINDOW_STATE_ICONIFIED); });
  add("window:is_fullscreen", [](const Call& c) { return state_flag(c, GDK_WINDOW_STATE_FULLSCREEN); });
  add("window:is_always_on_top", [](const Call& c) { return state_flag(c, GDK_WINDOW_STATE_ABOVE); });
  add("window:is_focused", [](const Call& c) -> Result { return bool(gtk_window_is_active(gtk_window(c))); });
  add("window:is_visible", [](const Call& c) -> Result { return bool(gtk_widget_get_visible(c.caller.window)); });
  add("window:is_decorated", [](const Call& c) -> Result { return bool(gtk_window_get_decorated(gtk_window(c))); });
  add("window:is_resizable", [](const Call& c) -> Result { return bool(gtk_window_get_resizable(gtk_window(c))); });
  // GTK 3 has no separate maximizable property, so this gives the same answer as
  // window:is_resizable.
  add("window:is_maximizable", [](const Call& c) -> Result { return bool(gtk_window_get_resizable(gtk_window(c))); });
  add("window:is_minimizable", [](const Call&) -> Result { return true; });
  add("window:is_closable", [](const Call& c) -> Result { return bool(gtk_window_get_deletable(gtk_window(c))); });
  // This is the effective state: the widget's own sensitivity and that of its parents.
  add("window:is_enabled", [](const Call& c) -> Result { return bool(gtk_widget_is_sensitive(c.caller.window)); });
  add("window:toggle_maximize", toggle_maximize);
  add("window:available_monitors", available_monitors);
  add("window:current_monitor", [](const Call& c) -> Result {
    GdkWindow* gdk = gtk_widget_get_window(c.caller.window);
    return gdk ? monitor(gdk_display_get_monitor_at_window(display_of(c), gdk)) : Json(nullptr);
  });
  // GDK may know no primary monitor; monitor() then turns the null pointer into a JSON null.
  add("window:primary_monitor", [](const Call& c) -> Result { return monitor(gdk_display_get_primary_monitor(display_of(c))); });
  add("window:monitor_from_point", monitor_from_point);
  add("window:cursor_position", cursor_position);

  add("webview:get_all_webviews", [](const Call& c) { return all_windows(c, true); });
  add("webview:webview_position", [](const Call& c) { return web_view_area(c, false); });
  add("webview:webview_size", [](const Call& c) { return web_view_area(c, true); });
}

}  // namespace platform::bridge
