/*
 * Answers GTK file choosers and pop-up menus by polling: a step is queued on the main thread, its
 * result comes back through a future, and it is repeated until it reports success or time runs
 * out. The callers wait on another thread, because the main thread must stay free to run the
 * steps. Finding a widget and acting on it are both such steps, so GTK is touched on the main
 * thread only.
 */
#include "support/gtk_driver.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtk/gtk.h>

namespace test_support {
namespace {

using namespace std::chrono_literals;

// Runs `step` on the main thread until it reports success, for up to 20 s.
bool on_main_until(const platform::AppHandle& app, const std::function<bool()>& step) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A promise takes one value only, so each round needs a new one.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    if (!app.run_on_main_thread([done, &step] { done->set_value(step()); })) return false;
    if (result.wait_for(10s) == std::future_status::ready && result.get()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

template <class Widget>
Widget* find_toplevel(bool (*is)(gpointer)) {
  GList* all = gtk_window_list_toplevels();
  Widget* found = nullptr;
  for (GList* each = all; each && !found; each = each->next) {
    if (!gtk_widget_get_visible(GTK_WIDGET(each->data))) continue;
    if (is(each->data)) found = reinterpret_cast<Widget*>(each->data);
    // GTK puts a pop-up menu inside a toplevel window of its own, so the window's child is tested
    // as well as the window.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(each->data));
    if (!found && child && is(child)) found = reinterpret_cast<Widget*>(child);
  }
  // Frees the list's nodes only; the widgets still belong to GTK.
  g_list_free(all);
  return found;
}

bool is_chooser(gpointer widget) { return GTK_IS_FILE_CHOOSER_DIALOG(widget); }
bool is_menu(gpointer widget) { return GTK_IS_MENU(widget); }

}  // namespace

bool answer_file_chooser(const platform::AppHandle& app, const std::optional<std::string>& file) {
  GtkDialog* dialog = nullptr;
  if (!on_main_until(app, [&] { return (dialog = find_toplevel<GtkDialog>(is_chooser)) != nullptr; })) return false;
  if (file) {
    // Selecting is asynchronous: the chooser loads the folder first.
    bool selected = on_main_until(app, [&] {
      // Compares before selecting, so success comes from a later round than the one that asked.
      // Selecting again in the same round as the check could not tell whether the folder had
      // loaded.
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      char* now = gtk_file_chooser_get_filename(chooser);
      bool done = now && *file == now;
      g_free(now);
      if (!done) gtk_file_chooser_select_filename(chooser, file->c_str());
      return done;
    });
    if (!selected) return false;
  }
  int response = file ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL;
  return on_main_until(app, [&] {
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
    if (button) gtk_button_clicked(GTK_BUTTON(button));
    return button != nullptr;
  });
}

std::vector<ShownItem> answer_popup_menu(const platform::AppHandle& app, const std::optional<std::string>& choose) {
  std::vector<ShownItem> shown;
  // The step succeeds as soon as a menu is found, so the items are collected once. When time runs
  // out the list is still empty, which is what the caller gets.
  on_main_until(app, [&] {
    GtkMenuShell* menu = find_toplevel<GtkMenuShell>(is_menu);
    if (!menu) return false;
    GtkWidget* chosen = nullptr;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* each = items; each; each = each->next) {
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(each->data));
      shown.push_back({text ? text : "", bool(gtk_widget_get_sensitive(GTK_WIDGET(each->data)))});
      if (choose && shown.back().text == *choose) chosen = GTK_WIDGET(each->data);
    }
    g_list_free(items);
    // The labels are read before this, as activating or cancelling closes the menu. A text that
    // matches no item leaves `chosen` null and dismisses the menu.
    if (chosen) gtk_menu_shell_activate_item(menu, chosen, TRUE);
    else gtk_menu_shell_cancel(menu);
    return true;
  });
  return shown;
}

}  // namespace test_support
