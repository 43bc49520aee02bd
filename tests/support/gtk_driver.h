// Drives GTK's own dialogs and pop-up menus of the window shell running in this process, the
// way a user's clicks would: each step runs on the main thread through the application handle.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace test_support {

// Waits for an open file chooser; with `file`, selects it and clicks its accept button, else
// clicks its cancel button. False when no chooser came or the file could not be selected.
bool answer_file_chooser(const platform::AppHandle& app, const std::optional<std::string>& file);

// An item of a shown pop-up menu, as GTK shows it.
struct ShownItem {
  std::string text;
  bool enabled;
  bool operator==(const ShownItem&) const = default;
};

// Waits for a shown pop-up menu and gives its items; with `choose`, activates the item of that
// text, else dismisses the menu. Empty when no menu came.
std::vector<ShownItem> answer_popup_menu(const platform::AppHandle& app, const std::optional<std::string>& choose);

}  // namespace test_support
