// The navigation guard of the application's windows: they show local content only.
#pragma once

#include <string>

// Decides a navigation of a window's web view: true loads the address in the window. Refused
// http and https addresses are handed to the user's browser; other refused schemes go nowhere.
bool guard_navigation(const std::string& address);
