// Quitting after asking: each window whose page may hold work (unsaved cells, a build under
// way) is asked in turn whether its page objects, and where one does the user decides.
#pragma once

#include <functional>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/window.h"

namespace platform {

struct QuitAsk {
  GtkWidget* window;
  WebKitWebView* view;
  QuitQuestion question;
};

// Asks about `windows` in their order. `done(false)` as soon as the user stays (nothing is
// closed); `done(true)` once every window has let go. A window destroyed meanwhile is passed
// over. Main thread only; `done` is called once, on the main loop.
void ask_before_quitting(std::vector<QuitAsk> windows, std::function<void(bool quit)> done);

}  // namespace platform
