// Menus that a page builds: a list of items kept with the page under a resource id, read back,
// extended, closed, and shown as a pop-up menu whose answer is the chosen item's id (null when
// the menu is dismissed).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/bridge_commands.h"

namespace platform::bridge {
namespace {

std::expected<std::vector<BridgeMenuItem>, std::string> menu_items(const Json& args) {
  std::vector<BridgeMenuItem> items;
  auto found = args.find("items");
  if (found == args.end() || found->is_null()) return items;
  if (!found->is_array()) return std::unexpected("items must be a list");
  for (const Json& each : *found) {
    if (!each.is_object() || !each.contains("text") || !each["text"].is_string()) {
      return std::unexpected("every menu item needs a text");
    }
    BridgeMenuItem item{.text = each["text"].get<std::string>()};
    item.id = each.contains("id") && each["id"].is_string() ? each["id"].get<std::string>() : item.text;
    if (each.contains("enabled")) {
      if (!each["enabled"].is_boolean()) return std::unexpected("enabled must be true or false");
      item.enabled = each["enabled"].get<bool>();
    }
    items.push_back(std::move(item));
  }
  return items;
}

// The page's menu named by "rid".
std::expected<std::vector<BridgeMenuItem>*, std::string> menu_of(const Call& call) {
  auto rid = call.args.find("rid");
  if (rid == call.args.end() || !rid->is_number_integer()) return std::unexpected("rid must be a menu's number");
  auto menu = call.caller.page.menus.find(rid->get<long>());
  if (menu == call.caller.page.menus.end()) return std::unexpected("no menu " + rid->dump());
  return &menu->second;
}

Result new_menu(const Call& call) {
  auto items = menu_items(call.args);
  if (!items) return std::unexpected(items.error());
  long rid = call.caller.page.next_id++;
  call.caller.page.menus[rid] = std::move(*items);
  return rid;
}

Result append(const Call& call) {
  auto menu = menu_of(call);
  if (!menu) return std::unexpected(menu.error());
  auto items = menu_items(call.args);
  if (!items) return std::unexpected(items.error());
  (*menu)->insert((*menu)->end(), items->begin(), items->end());
  return Json();
}

Result items(const Call& call) {
  auto menu = menu_of(call);
  if (!menu) return std::unexpected(menu.error());
  Json all = Json::array();
  for (const BridgeMenuItem& item : **menu) all.push_back({{"id", item.id}, {"text", item.text}, {"enabled", item.enabled}});
  return all;
}

Result close(const Call& call) {
  auto rid = call.args.find("rid");
  if (rid == call.args.end() || !rid->is_number_integer() || !call.caller.page.menus.erase(rid->get<long>())) {
    return std::unexpected("no resource " + (rid == call.args.end() ? std::string() : rid->dump()));
  }
  return Json();
}

// A shown pop-up menu's answer: the chosen item's id, or null once the menu has gone without a
// choice. It goes with the menu widget.
struct Popup {
  Reply reply;
  Json chosen;
  ~Popup() { reply(chosen); }
};

void on_item_activated(GtkMenuItem* item, gpointer data) {
  static_cast<Popup*>(data)->chosen = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "item-id"));
}

// GTK closes the menu before it activates the chosen item, so the menu goes a moment later.
void on_menu_closed(GtkMenuShell* menu, gpointer) {
  g_idle_add([](gpointer widget) -> gboolean {
    gtk_widget_destroy(GTK_WIDGET(widget));
    g_object_unref(widget);
    return G_SOURCE_REMOVE;
  }, g_object_ref(menu));
}

void popup(const Call& call, const Reply& reply) {
  auto menu_items = menu_of(call);
  if (!menu_items) return reply(std::unexpected(menu_items.error()));
  GtkWidget* view = GTK_WIDGET(call.caller.view);
  GdkWindow* surface = gtk_widget_get_window(view);
  if (!surface) return reply(std::unexpected("the window is not shown"));
  GtkWidget* menu = gtk_menu_new();
  auto* answer = new Popup{.reply = reply};
  g_object_set_data_full(G_OBJECT(menu), "popup", answer, [](gpointer p) { delete static_cast<Popup*>(p); });
  for (const BridgeMenuItem& each : **menu_items) {
    GtkWidget* item = gtk_menu_item_new_with_label(each.text.c_str());
    gtk_widget_set_sensitive(item, each.enabled);
    g_object_set_data_full(G_OBJECT(item), "item-id", g_strdup(each.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), answer);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  g_signal_connect(menu, "deactivate", G_CALLBACK(on_menu_closed), nullptr);
  gtk_menu_attach_to_widget(GTK_MENU(menu), view, nullptr);
  gtk_widget_show_all(menu);
  // At the given point of the web view, else where the pointer is.
  GdkRectangle at{0, 0, 1, 1};
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (call.args.contains("x") && call.args["x"].is_number() && call.args.contains("y") && call.args["y"].is_number()) {
    at.x = call.args["x"].get<int>();
    at.y = call.args["y"].get<int>();
  } else if (pointer) {
    gdk_window_get_device_position(surface, pointer, &at.x, &at.y, nullptr);
  }
  // The page's call is not an input event of GTK's, so the menu is given a click of its own
  // to take the pointer with.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  trigger->button.window = GDK_WINDOW(g_object_ref(surface));
  trigger->button.time = GDK_CURRENT_TIME;
  if (pointer) gdk_event_set_device(trigger, pointer);
  gtk_menu_popup_at_rect(GTK_MENU(menu), surface, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
}

}  // namespace

void add_menu_commands(Table& table) {
  table.emplace("menu:new", at_once(new_menu));
  table.emplace("menu:append", at_once(append));
  table.emplace("menu:items", at_once(items));
  table.emplace("menu:popup", popup);
  table.emplace("resources:close", at_once(close));
}

}  // namespace platform::bridge
