// The window shell over GTK 3 and WebKitGTK 4.1. Every GTK and WebKit call happens on the main
// thread; other threads reach it through the AppHandle, whose requests are queued to the main
// loop with g_main_context_invoke.
#include "platform/window_shell.h"

#include "platform/opener.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/close_question.h"
#include "platform/quit_question.h"
#include "platform/script_bridge.h"
#include "platform/update_facility.h"

namespace platform {

class Shell;

namespace {

// A window with its web view; the label, the widgets and what its page made through the
// script bridge are the bridge's view of it.
struct Window : BridgeWindow {
  Shell* shell = nullptr;  // the shell that owns the window
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  std::function<bool(const std::string&)> on_navigation;
  const AppContext* context = nullptr;  // the shell's, for the script bridge
  // The main frame's current load: whether the handler has had its address, and whether it
  // refused it (then nothing of it is shown and the window keeps the page it had).
  bool main_load_asked = false;
  bool main_load_refused = false;
  bool fullscreen = false;
  // WebKit's acceleration policy, kept while an embedded page is shown without it.
  std::optional<WebKitHardwareAccelerationPolicy> default_acceleration;
  std::optional<QuitQuestion> quit_question;
};

struct StandardInfo {
  const char* text;
  const char* accelerator;
};

StandardInfo standard_info(StandardItem item) {
  switch (item) {
    case StandardItem::close_window: return {"Close Window", "<Control>w"};
    case StandardItem::quit: return {"Quit", "<Control>q"};
    case StandardItem::undo: return {"Undo", "<Control>z"};
    case StandardItem::redo: return {"Redo", "<Control><Shift>z"};
    case StandardItem::cut: return {"Cut", "<Control>x"};
    case StandardItem::copy: return {"Copy", "<Control>c"};
    case StandardItem::paste: return {"Paste", "<Control>v"};
    case StandardItem::select_all: return {"Select All", "<Control>a"};
    case StandardItem::fullscreen: return {"Toggle Full Screen", "F11"};
    case StandardItem::minimize: return {"Minimize", nullptr};
    case StandardItem::maximize: return {"Maximize", nullptr};
    case StandardItem::separator: return {nullptr, nullptr};
  }
  return {nullptr, nullptr};
}

void add_accelerator(GtkWidget* item, GtkAccelGroup* accel, const char* text) {
  if (!text) return;
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(text, &key, &mods);
  if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
}

// Addresses of these schemes are fetched from a server; every other scheme is decided as soon
// as a navigation to it is asked for, in whichever frame.
bool is_web_address(const char* uri) {
  char* scheme = uri ? g_uri_parse_scheme(uri) : nullptr;
  bool web = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
  g_free(scheme);
  return web;
}

// WebKit's address pattern for the pages of an origin. Its patterns name no port, so the script
// itself tests the whole origin as well.
std::string origin_pattern(const std::string& origin) {
  size_t host = origin.find("://");
  host = host == std::string::npos ? 0 : host + 3;
  size_t name_end = host < origin.size() && origin[host] == '[' ? origin.find(']', host) : host;
  size_t port = origin.find(':', name_end);
  return origin.substr(0, port) + "/*";
}

// Adds a top-frame script that runs at the start of each document, in the page's world or in
// a world of its own.
void add_user_script(WebKitUserContentManager* content, const std::string& source, const char* world,
                     const char* const* allowed) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allowed, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Runs a queued task once on the main loop.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

class Shell : public ShellRuntime, public std::enable_shared_from_this<Shell> {
 public:
  Shell(AppContext context, AppHandle handle, std::vector<Facility> facilities, SetupHook setup,
        WindowEventHandler window_handler)
      : context_(std::move(context)),
        handle_(std::move(handle)),
        facilities_(std::move(facilities)),
        setup_(std::move(setup)),
        window_handler_(std::move(window_handler)) {}

  AppHandle handle() const override { return handle_; }

  // Main thread: the asset scheme and the default window icon.
  void prepare() {
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, ASSET_SCHEME, &Shell::on_asset_request, this, nullptr);
    const Icon& icon = context_.default_window_icon;
    if (icon.width > 0 && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                    int(icon.height), int(icon.width) * 4);
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }
  }

  void run(RunEventHandler handler) override {
    g_unix_signal_add(SIGINT, &Shell::on_stop_signal, this);
    g_unix_signal_add(SIGTERM, &Shell::on_stop_signal, this);
    g_idle_add(&Shell::run_setup, this);
    gtk_main();
    if (handler) handler(handle_, RunEvent::exit);
  }

  // ShellHost

  void navigate(const std::string& label, const std::string& url) override {
    on_main([label, url](Shell& shell) {
      if (Window* window = shell.find(label)) load(*window, url);
    });
  }

  void evaluate_script(const std::string& label, const std::string& script) override {
    on_main([label, script](Shell& shell) {
      if (Window* window = shell.find(label)) {
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      }
    });
  }

  void run_on_main_thread(std::function<void()> task) override {
    on_main([task = std::move(task)](Shell&) { task(); });
  }

  void message_dialog(const std::string& title, const std::string& text) override {
    on_main([title, text](Shell& shell) {
      GtkWindow* parent = shell.windows_.empty() ? nullptr : GTK_WINDOW(shell.windows_.begin()->second->window);
      GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                                 GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
    });
  }

  bool page_loaded(const std::string& label) override {
    std::lock_guard lock(labels_mutex_);
    return loaded_.contains(label);
  }

  bool has_window(const std::string& label) override {
    std::lock_guard lock(labels_mutex_);
    return labels_.contains(label);
  }

  void show_window(const std::string& label) override {
    on_main([label](Shell& shell) {
      if (Window* window = shell.find(label)) gtk_widget_show(window->window);
    });
  }

  void focus_window(const std::string& label) override {
    on_main([label](Shell& shell) {
      if (Window* window = shell.find(label)) {
        gtk_window_present(GTK_WINDOW(window->window));
        gtk_widget_grab_focus(GTK_WIDGET(window->view));
      }
    });
  }

  std::expected<void, std::string> create_window(const WindowConfig& config) override {
    if (std::this_thread::get_id() != main_thread_) return std::unexpected("windows are made on the main thread");
    if (windows_.contains(config.label)) return std::unexpected("a window labelled " + config.label + " exists");
    auto window = std::make_unique<Window>();
    window->label = config.label;
    window->shell = this;
    window->on_navigation = config.on_navigation;
    window->quit_question = config.quit_question;
    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, config.title.c_str());
    gtk_window_set_default_size(gtk_window, config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = config.min_width;
      geometry.min_height = config.min_height;
      gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (config.centered) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    window->accel = gtk_accel_group_new();
    gtk_window_add_accel_group(gtk_window, window->accel);
    window->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window->window), window->box);
    window->context = &context_;
    window->view = new_web_view(*window, config.origin_script);
    gtk_box_pack_end(GTK_BOX(window->box), GTK_WIDGET(window->view), TRUE, TRUE, 0);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), window.get());
    g_signal_connect(window->view, "load-changed", G_CALLBACK(&Shell::on_load_changed), window.get());
    g_signal_connect(window->view, "load-failed", G_CALLBACK(&Shell::on_load_failed), window.get());
    g_signal_connect(window->window, "destroy", G_CALLBACK(&Shell::on_window_destroyed), this);
    if (config.closing_quits) {
      g_signal_connect(window->window, "delete-event", G_CALLBACK(&Shell::on_quit_by_closing), window.get());
    } else if (config.ask_before_close) {
      g_signal_connect(window->window, "delete-event", G_CALLBACK(&Shell::on_close_asked), window->view);
      // WebKit emits "close" once the page's own beforeunload has let it go.
      g_signal_connect_swapped(window->view, "close", G_CALLBACK(gtk_widget_destroy), window->window);
    }
    Window* made = window.get();
    windows_[config.label] = std::move(window);
    {
      std::lock_guard lock(labels_mutex_);
      labels_.insert(config.label);
    }
    if (menu_) install_menu(*made);
    gtk_widget_show_all(made->window);
    gtk_widget_grab_focus(GTK_WIDGET(made->view));
    load(*made, config.url);
    return {};
  }

  std::expected<void, std::string> set_menu(const Menu& menu, MenuEventHandler handler) override {
    if (std::this_thread::get_id() != main_thread_) return std::unexpected("the menu is set on the main thread");
    menu_ = menu;
    menu_handler_ = std::move(handler);
    for (auto& [label, window] : windows_) install_menu(*window);
    return {};
  }

 private:
  // What a menu item does when activated.
  struct MenuAction {
    Shell* shell;
    std::string label;  // the window whose menu bar holds the item
    std::variant<MenuItem, StandardItem> item;
  };

  // Loads an address into the window. The embedded pages (the splash) are plain documents that
  // wait: they are drawn without the GPU, whose start-up would take a core from the engine's
  // start beside them on machines where the GL is emulated. Other pages get WebKit's default.
  static void load(Window& window, const std::string& url) {
    WebKitSettings* settings = webkit_web_view_get_settings(window.view);
    bool embedded = url.starts_with(std::string(ASSET_SCHEME) + ":");
    if (embedded) {
      if (!window.default_acceleration) {
        window.default_acceleration = webkit_settings_get_hardware_acceleration_policy(settings);
      }
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    } else if (window.default_acceleration) {
      webkit_settings_set_hardware_acceleration_policy(settings, *window.default_acceleration);
    }
    webkit_web_view_load_uri(window.view, url.c_str());
  }

  // A web view with the window's origin script, and the script bridge when the global script
  // interface is on.
  WebKitWebView* new_web_view(Window& window, const std::optional<OriginScript>& origin_script) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (origin_script) {
      std::string pattern = origin_pattern(origin_script->origin);
      const char* const allowed[] = {pattern.c_str(), nullptr};
      add_user_script(content, origin_guarded_source(*origin_script), nullptr, allowed);
    }
    if (context_.config.app.global_script_interface) {
      // The page's global object in its own world, the bridge's side in a world of its own,
      // where alone the message handler exists.
      add_user_script(content, bridge_script(context_.script_extensions), nullptr, nullptr);
      add_user_script(content, bridge_world_script(), BRIDGE_WORLD, nullptr);
      std::string signal = std::string("script-message-with-reply-received::") + BRIDGE_HANDLER;
      g_signal_connect(content, signal.c_str(), G_CALLBACK(&Shell::on_bridge_call), &window);
      webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_HANDLER, BRIDGE_WORLD);
    }
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    return view;
  }

  // A page's command call: answered with the command's result or the error its call fails
  // with, now or once a dialog or menu has its answer.
  static gboolean on_bridge_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
    auto* window = static_cast<Window*>(data);
    char* message = jsc_value_to_string(value);
    std::vector<BridgeWindow*> windows;
    for (auto& [label, each] : window->shell->windows_) windows.push_back(each.get());
    webkit_script_message_reply_ref(reply);
    auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    answer_call(*window->context, *window, windows, message ? message : "", [reply, context](BridgeResult answer) {
      if (answer) {
        std::string json = answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        JSCValue* result = jsc_value_new_from_json(context, json.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
    g_free(message);
    return TRUE;
  }

  Window* find(const std::string& label) {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.get();
  }

  // Queues work for the main loop; it runs while the shell exists.
  void on_main(std::function<void(Shell&)> work) {
    std::weak_ptr<Shell> weak = weak_from_this();
    auto* task = new std::function<void()>([weak, work = std::move(work)] {
      if (auto shell = weak.lock()) work(*shell);
    });
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &run_task, task, &free_task);
  }

  void install_menu(Window& window) {
    if (window.menubar) gtk_widget_destroy(window.menubar);
    window.menubar = gtk_menu_bar_new();
    for (const Submenu& submenu : menu_->submenus) {
      GtkWidget* top = gtk_menu_item_new_with_label(submenu.text.c_str());
      GtkWidget* items = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(items), window.accel);
      for (const auto& item : submenu.items) gtk_menu_shell_append(GTK_MENU_SHELL(items), menu_item(window, item));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
      gtk_menu_shell_append(GTK_MENU_SHELL(window.menubar), top);
    }
    gtk_box_pack_start(GTK_BOX(window.box), window.menubar, FALSE, FALSE, 0);
    gtk_widget_show_all(window.menubar);
  }

  GtkWidget* menu_item(Window& window, const std::variant<MenuItem, StandardItem>& item) {
    if (auto* standard = std::get_if<StandardItem>(&item); standard && *standard == StandardItem::separator) {
      return gtk_separator_menu_item_new();
    }
    GtkWidget* widget = nullptr;
    if (auto* own = std::get_if<MenuItem>(&item)) {
      widget = gtk_menu_item_new_with_label(own->text.c_str());
      gtk_widget_set_sensitive(widget, own->enabled);
      if (own->accelerator) add_accelerator(widget, window.accel, own->accelerator->c_str());
    } else {
      StandardInfo info = standard_info(std::get<StandardItem>(item));
      widget = gtk_menu_item_new_with_label(info.text);
      add_accelerator(widget, window.accel, info.accelerator);
    }
    auto* action = new MenuAction{this, window.label, item};
    g_signal_connect_data(widget, "activate", G_CALLBACK(&Shell::on_menu_activate), action,
                          [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags(0));
    return widget;
  }

  void run_standard(Window& window, StandardItem item) {
    auto edit = [&](const char* command) { webkit_web_view_execute_editing_command(window.view, command); };
    GtkWindow* gtk_window = GTK_WINDOW(window.window);
    switch (item) {
      case StandardItem::close_window: gtk_window_close(gtk_window); break;
      case StandardItem::quit: quit_after_asking(window); break;
      case StandardItem::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
      case StandardItem::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
      case StandardItem::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
      case StandardItem::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
      case StandardItem::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
      case StandardItem::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
      case StandardItem::fullscreen:
        window.fullscreen ? gtk_window_unfullscreen(gtk_window) : gtk_window_fullscreen(gtk_window);
        window.fullscreen = !window.fullscreen;
        break;
      case StandardItem::minimize: gtk_window_iconify(gtk_window); break;
      case StandardItem::maximize:
        gtk_window_is_maximized(gtk_window) ? gtk_window_unmaximize(gtk_window) : gtk_window_maximize(gtk_window);
        break;
      case StandardItem::separator: break;
    }
  }

  // Quits once the pages that hold work have let go or the user has agreed: the window where
  // quitting was asked for is asked about first. A request while the questions are open does
  // nothing; when the user stays, everything stays.
  void quit_after_asking(Window& from) {
    if (quitting_) return;
    quitting_ = true;
    std::vector<QuitAsk> asks;
    if (from.quit_question) asks.push_back({from.window, from.view, *from.quit_question});
    for (auto& [label, window] : windows_) {
      if (window.get() != &from && window->quit_question) asks.push_back({window->window, window->view, *window->quit_question});
    }
    std::weak_ptr<Shell> weak = weak_from_this();
    ask_before_quitting(std::move(asks), [weak](bool quit) {
      auto shell = weak.lock();
      if (!shell) return;
      shell->quitting_ = false;
      if (quit) shell->close_all();
    });
  }

  // Destroys every window; the last one ends the loop. With none open the loop ends at once.
  void close_all() {
    std::vector<GtkWidget*> open;
    for (auto& [label, window] : windows_) open.push_back(window->window);
    if (open.empty()) gtk_main_quit();
    for (GtkWidget* widget : open) gtk_widget_destroy(widget);
  }

  static void on_menu_activate(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<MenuAction*>(data);
    Shell& shell = *action->shell;
    if (auto* own = std::get_if<MenuItem>(&action->item)) {
      if (shell.menu_handler_) shell.menu_handler_(shell.handle_, own->id);
    } else if (Window* window = shell.find(action->label)) {
      shell.run_standard(*window, std::get<StandardItem>(action->item));
    }
  }

  static gboolean run_setup(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->main_thread_ = std::this_thread::get_id();
    if (shell->setup_) {
      if (auto done = shell->setup_(shell->handle_); !done) {
        std::fprintf(stderr, "error while running Sorvanel: %s\n", done.error().c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean on_stop_signal(gpointer data) {
    static_cast<Shell*>(data)->close_all();
    return G_SOURCE_CONTINUE;
  }

  // Closing a window that quits quits, asking first.
  static gboolean on_quit_by_closing(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->shell->quit_after_asking(*window);
    return TRUE;
  }

  // The page may keep its window open while it has unsaved work.
  static gboolean on_close_asked(GtkWidget* window, GdkEvent*, gpointer view) {
    close_after_asking_page(window, WEBKIT_WEB_VIEW(view));
    return TRUE;
  }

  static void on_window_destroyed(GtkWidget* widget, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    std::string label;
    for (auto it = shell->windows_.begin(); it != shell->windows_.end(); ++it) {
      if (it->second->window != widget) continue;
      label = it->first;
      g_object_unref(it->second->accel);
      shell->windows_.erase(it);
      break;
    }
    {
      std::lock_guard lock(shell->labels_mutex_);
      shell->labels_.erase(label);
      shell->loaded_.erase(label);
    }
    if (shell->window_handler_) shell->window_handler_(shell->handle_, label, WindowEvent::destroyed);
    if (shell->windows_.empty()) gtk_main_quit();
  }

  // The handler decides the window's own navigations, not those of frames inside its page.
  // WebKitGTK's navigation decision does not say which frame navigates, so web addresses are
  // let through here and the main frame's final address is put to the handler when its answer
  // comes; the request has reached the server by then, but a refused answer is never shown.
  // Requests for a new window and addresses of other schemes are decided here, in any frame:
  // a refusal is final and nothing is fetched.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (!window->on_navigation) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      if (!ask_for_main_load(*window, uri)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_web_address(uri)) return FALSE;
    bool allowed = window->on_navigation(uri ? uri : "");
    if (allowed && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    // The shell gives a page no second window: a new window that the handler lets load (a
    // preview "in its own window", say) opens in the user's browser instead of nowhere.
    if (allowed && is_web_address(uri)) open_url(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Puts the main frame's load of a web address to the handler, once per load; true when it
  // is refused.
  static bool ask_for_main_load(Window& window, const char* uri) {
    if (window.main_load_asked || !is_web_address(uri)) return window.main_load_refused;
    window.main_load_asked = true;
    window.main_load_refused = !window.on_navigation(uri);
    return window.main_load_refused;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_FINISHED || event == WEBKIT_LOAD_STARTED) {
      std::lock_guard lock(window->shell->labels_mutex_);
      if (event == WEBKIT_LOAD_FINISHED) window->shell->loaded_.insert(window->label);
      else window->shell->loaded_.erase(window->label);
    }
    // What the old page made through the bridge goes with it.
    if (event == WEBKIT_LOAD_COMMITTED) window->page = {};
    if (event != WEBKIT_LOAD_STARTED) return;
    window->main_load_asked = false;
    window->main_load_refused = false;
  }

  // A main-frame load that fails before its answer (a host that does not answer) is put to the
  // handler too. A refused one shows no error page: the window keeps the page it had. A load
  // cancelled for another one, or refused by a decision, is not asked about again.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (!window->on_navigation) return FALSE;
    bool decided_elsewhere = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                             error->domain == WEBKIT_POLICY_ERROR;
    if (decided_elsewhere) return window->main_load_refused ? TRUE : FALSE;
    return ask_for_main_load(*window, uri) ? TRUE : FALSE;
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    for (const EmbeddedAsset& asset : shell->context_.assets) {
      if (asset.path != path) continue;
      auto bytes = decompress_asset(asset);
      if (!bytes) break;
      auto* copy = new std::string(std::move(*bytes));
      GInputStream* stream = g_memory_input_stream_new_from_data(
          copy->data(), gssize(copy->size()), [](gpointer) {});
      g_object_set_data_full(G_OBJECT(stream), "bytes", copy, [](gpointer p) { delete static_cast<std::string*>(p); });
      webkit_uri_scheme_request_finish(request, stream, gint64(copy->size()), asset.mime.c_str());
      g_object_unref(stream);
      return;
    }
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  AppContext context_;
  AppHandle handle_;
  std::vector<Facility> facilities_;
  SetupHook setup_;
  WindowEventHandler window_handler_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  std::map<std::string, std::unique_ptr<Window>> windows_;  // main thread only
  std::mutex labels_mutex_;
  std::set<std::string> labels_;  // the open windows' labels, for other threads
  std::set<std::string> loaded_;  // windows whose page has finished loading, for other threads
  std::optional<Menu> menu_;
  MenuEventHandler menu_handler_;
  bool quitting_ = false;  // main thread only: the questions before quitting are open
};

}  // namespace platform

// The module's one entry point: connects to the display and prepares the shell.
extern "C" __attribute__((visibility("default"))) void sorvanel_build_window_shell(platform::ShellRequest& request, platform::ShellBuild& built) {
  using namespace platform;
  if (!gtk_init_check(nullptr, nullptr)) {
    built = std::unexpected("no display available (DISPLAY or WAYLAND_DISPLAY must name a running display)");
    return;
  }
  AppContext& context = request.context;
  if (std::ranges::find(request.facilities, Facility::updater) != request.facilities.end()) {
    auto settings = update_settings(context);
    if (!settings) {
      built = std::unexpected(settings.error());
      return;
    }
    // Whatever an earlier run's update retired is no longer in use: that run has ended.
    remove_retired_folders(settings->install_dir);
    request.handle.manage(std::make_shared<UpdateSettings>(std::move(*settings)));
  }
  g_set_prgname(context.config.identifier.c_str());
  g_set_application_name(context.config.product_name.c_str());
  auto shell = std::make_shared<Shell>(std::move(context), request.handle, request.facilities, std::move(request.setup),
                                       std::move(request.window_handler));
  shell->prepare();
  request.handle.attach_shell(shell);
  built = shell;
}
