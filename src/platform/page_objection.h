// Whether a page objects to being left: its beforeunload handlers, asked from a world of our
// own (so the page cannot change what the question sees). A page whose process does not answer
// within seconds is taken to be hung and counts as not objecting.
#pragma once

#include <functional>

#include <webkit2/webkit2.h>

namespace platform {

// Calls `answer` once on the main loop: true when one of the page's handlers objects.
void ask_page_objection(WebKitWebView* view, std::function<void(bool objects)> answer);

}  // namespace platform
