// The status line of the splash page in the main window.
#pragma once

#include <string>

#include "platform/app_handle.h"

// Writes the message into the splash page's element "status" of the main window. Does nothing
// when the window is gone or the page has no such element.
void set_status(const platform::AppHandle& app, const std::string& message);
