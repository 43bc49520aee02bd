#include "platform/close_question.h"

#include "platform/page_objection.h"

#include <memory>
#include <utility>

namespace platform {
namespace {

// Marks a window whose question is open, so that asking again does not ask twice.
constexpr const char* ASKING_KEY = "sorvanel-close-question";

// One request to close a window, held until the page and then the user have answered.
struct CloseQuestion {
  GtkWidget* window;
  WebKitWebView* view;
  gulong destroy_handler = 0;
  bool window_gone = false;

  CloseQuestion(GtkWidget* window, WebKitWebView* view)
      : window(GTK_WIDGET(g_object_ref(window))), view(WEBKIT_WEB_VIEW(g_object_ref(view))) {}
  CloseQuestion(const CloseQuestion&) = delete;
  CloseQuestion& operator=(const CloseQuestion&) = delete;
  ~CloseQuestion() {
    if (!window_gone) g_signal_handler_disconnect(window, destroy_handler);
    g_object_unref(view);
    g_object_unref(window);
  }
};

using Held = std::shared_ptr<CloseQuestion>;

void set_asking(CloseQuestion& question, bool asking) {
  if (!question.window_gone) g_object_set_data(G_OBJECT(question.window), ASKING_KEY, asking ? &question : nullptr);
}

// Lets the page close itself the usual way: WebKit runs its beforeunload and unload, then emits
// "close", on which the window is destroyed.
void let_webkit_close(CloseQuestion& question) {
  set_asking(question, false);
  if (!question.window_gone) webkit_web_view_try_close(question.view);
}

void on_question_answered(GtkDialog* dialog, gint response, gpointer data) {
  Held question = *static_cast<Held*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  set_asking(*question, false);
  if (response == GTK_RESPONSE_ACCEPT && !question->window_gone) gtk_widget_destroy(question->window);
}

void ask_user(const Held& question) {
  if (question->window_gone) return;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(question->window),
                                             GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             "Are you sure you want to leave this page?");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", "Changes you made may not be saved.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Stay on Page", GTK_RESPONSE_CANCEL, "_Leave Page", GTK_RESPONSE_ACCEPT,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_question_answered), new Held(question),
                        [](gpointer data, GClosure*) { delete static_cast<Held*>(data); }, GConnectFlags(0));
  // Present, not only show: without a window manager only this gives the question the keyboard.
  gtk_window_present(GTK_WINDOW(dialog));
}

void on_window_destroyed(GtkWidget*, gpointer data) { static_cast<CloseQuestion*>(data)->window_gone = true; }

}  // namespace

void close_after_asking_page(GtkWidget* window, WebKitWebView* view) {
  if (g_object_get_data(G_OBJECT(window), ASKING_KEY)) return;
  auto question = std::make_shared<CloseQuestion>(window, view);
  question->destroy_handler = g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), question.get());
  set_asking(*question, true);
  ask_page_objection(view, [question](bool objects) {
    if (objects) {
      ask_user(question);
    } else {
      let_webkit_close(*question);
    }
  });
}

}  // namespace platform
