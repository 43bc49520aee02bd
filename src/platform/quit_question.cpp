/*
 * Asks a list of windows in turn whether they let go, by callbacks rather than by blocking. Each
 * step ends by moving the shared Quitting on to its next window or by reporting false and
 * stopping; running off the end of the list reports true. The page is asked first, and the dialog
 * appears only if it objects. Each waiting callback holds a Held, so the state lives as long as a
 * step is outstanding.
 */
#include "platform/quit_question.h"

#include <memory>
#include <utility>

#include "platform/page_objection.h"

namespace platform {
namespace {

// GTK's own responses are negative, so 1 cannot clash with them. Closing the dialog without a
// button gives yet another response, which on_answered takes as staying.
enum Answer { STAY = GTK_RESPONSE_CANCEL, QUIT = GTK_RESPONSE_ACCEPT, SAVE = 1 };

// A window being asked about, held until the asking is over.
struct Asked {
  GtkWidget* window;
  WebKitWebView* view;
  QuitQuestion question;
  gulong destroy_handler = 0;
  // Set by the destroy signal. The references keep the memory of both objects valid after that,
  // but the window must no longer be asked about.
  bool gone = false;

  explicit Asked(const QuitAsk& ask)
      : window(GTK_WIDGET(g_object_ref(ask.window))),
        view(WEBKIT_WEB_VIEW(g_object_ref(ask.view))),
        question(ask.question) {
    destroy_handler = g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
      static_cast<Asked*>(data)->gone = true;
    }), this);
  }
  // The signal handler holds this object's address, so it must stay where it was made.
  Asked(const Asked&) = delete;
  Asked& operator=(const Asked&) = delete;
  ~Asked() {
    // A destroyed window has already dropped its handlers, so the id is good only while the window
    // lives.
    if (!gone) g_signal_handler_disconnect(window, destroy_handler);
    g_object_unref(view);
    g_object_unref(window);
  }
};

struct Quitting {
  std::vector<std::unique_ptr<Asked>> windows;
  std::size_t next = 0;
  std::function<void(bool)> done;
};

using Held = std::shared_ptr<Quitting>;

void ask_next(const Held& quitting);

void go_on(const Held& quitting) {
  ++quitting->next;
  ask_next(quitting);
}

void on_saved(GObject* view, GAsyncResult* result, gpointer data) {
  // Takes over the Held made for this call, so it is freed on both ways out.
  std::unique_ptr<Held> held(static_cast<Held*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // Only a boolean true counts as saved: a script error, no value or a string such as "yes" ends
  // the quitting.
  bool saved = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  if (saved) {
    go_on(*held);
  } else {
    (*held)->done(false);
  }
}

void on_answered(GtkDialog* dialog, gint response, gpointer data) {
  // A copy, since destroying the dialog frees the Held that data points to.
  Held quitting = *static_cast<Held*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  Asked& asked = *quitting->windows[quitting->next];
  if (response == QUIT) {
    go_on(quitting);
  } else if (response == SAVE && !asked.gone) {
    // The page saves in its own way (a dialog of its own, say) and answers once it has.
    webkit_web_view_call_async_javascript_function(asked.view, asked.question.save_script.c_str(), -1, nullptr,
                                                   nullptr, nullptr, nullptr, on_saved, new Held(quitting));
  } else {
    quitting->done(false);
  }
}

void ask_user(const Held& quitting) {
  Asked& asked = *quitting->windows[quitting->next];
  const QuitQuestion& question = asked.question;
  bool offers_save = !question.save_script.empty();
  // The window the question is about comes forward, then the question over it.
  gtk_window_present(GTK_WINDOW(asked.window));
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(asked.window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", question.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), question.text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", question.detail.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Stay", STAY, offers_save ? "Quit _Without Saving" : "_Quit", QUIT,
                         nullptr);
  if (offers_save) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Save…", SAVE);
  // Return keeps the work: it saves when saving is offered, else it stays.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), offers_save ? SAVE : STAY);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_answered), new Held(quitting),
                        [](gpointer data, GClosure*) { delete static_cast<Held*>(data); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

void ask_next(const Held& quitting) {
  while (quitting->next < quitting->windows.size() && quitting->windows[quitting->next]->gone) ++quitting->next;
  if (quitting->next == quitting->windows.size()) {
    quitting->done(true);
    return;
  }
  ask_page_objection(quitting->windows[quitting->next]->view, [quitting](bool objects) {
    // The window may have been destroyed while its page was being asked.
    if (quitting->windows[quitting->next]->gone || !objects) {
      go_on(quitting);
    } else {
      ask_user(quitting);
    }
  });
}

}  // namespace

void ask_before_quitting(std::vector<QuitAsk> windows, std::function<void(bool quit)> done) {
  auto quitting = std::make_shared<Quitting>();
  for (const QuitAsk& ask : windows) quitting->windows.push_back(std::make_unique<Asked>(ask));
  quitting->done = std::move(done);
  ask_next(quitting);
}

}  // namespace platform
