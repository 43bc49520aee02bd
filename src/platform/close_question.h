// Closing a window whose page may want to keep it open (unsaved work). The page's beforeunload
// handlers are asked first, and when one objects the user is asked in a dialog of our own.
// WebKit's try-close alone would ask too, but it gives the page's process 50 ms to answer and
// closes the window without asking when the answer is late, as on a busy machine: the unsaved
// work was lost.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace platform {

// Closes `window`, which shows `view`, once its page lets it go or the user agrees; a second
// request while the first is open does nothing. A page that does not answer within seconds is
// left to WebKit, which closes it.
void close_after_asking_page(GtkWidget* window, WebKitWebView* view);

}  // namespace platform
