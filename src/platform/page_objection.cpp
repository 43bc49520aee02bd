/*
 * Sends the page a cancelable event by script and races its reply against a timer on the main
 * loop. Each callback owns a heap-held shared pointer to the same Objection, so whichever runs
 * last still finds it alive.
 */
#include "platform/page_objection.h"

#include <memory>
#include <utility>

namespace platform {
namespace {

// dispatchEvent gives false once a handler cancels the event, so the negation is true for an
// objection.
constexpr const char* OBJECTION_SCRIPT = "!window.dispatchEvent(new Event('beforeunload', {cancelable: true}))";
constexpr const char* OBJECTION_WORLD = "sorvanel-close";
constexpr guint ANSWER_SECONDS = 5;

// One question. Both the page's answer and the timeout hold it; the first to come decides and
// clears `timeout`, the other finds it cleared.
struct Objection {
  std::function<void(bool)> answer;
  guint timeout = 0;
};

using Held = std::shared_ptr<Objection>;

void on_page_answered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Held> held(static_cast<Held*>(data));
  Objection& objection = **held;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A failed script or a value that is no boolean counts as no objection.
  bool objects = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  if (!objection.timeout) return;  // the timeout came first
  // Removing the source also deletes the timer's pointer; `held` keeps the Objection alive for the
  // call below.
  g_source_remove(std::exchange(objection.timeout, 0));
  objection.answer(objects);
}

gboolean on_no_answer(gpointer data) {
  Objection& objection = **static_cast<Held*>(data);
  objection.timeout = 0;
  objection.answer(false);
  return G_SOURCE_REMOVE;
}

}  // namespace

void ask_page_objection(WebKitWebView* view, std::function<void(bool objects)> answer) {
  auto objection = std::make_shared<Objection>(Objection{.answer = std::move(answer)});
  // Set before the script starts, because an answer that finds no timeout is dropped.
  objection->timeout = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, ANSWER_SECONDS, on_no_answer,
                                                  new Held(objection),
                                                  [](gpointer data) { delete static_cast<Held*>(data); });
  webkit_web_view_evaluate_javascript(view, OBJECTION_SCRIPT, -1, OBJECTION_WORLD, nullptr, nullptr, on_page_answered,
                                      new Held(objection));
}

}  // namespace platform
