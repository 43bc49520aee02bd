/*
 * Changes the splash text by running a script in the main window's page.
 */
#include "lib/splash_status.h"

#include <nlohmann/json.hpp>

void set_status(const platform::AppHandle& app, const std::string& message) {
  if (!app.has_window("main")) return;
  std::string literal;
  try {
    // dump() adds the quotes and escapes those inside the message.
    literal = nlohmann::json(message).dump();
  } catch (const nlohmann::json::exception&) {
    literal = "\"\"";  // text that is not valid UTF-8
  }
  app.evaluate_script("main", "var s=document.getElementById('status');if(s)s.textContent=" + literal + ";");
}
