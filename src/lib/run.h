// Start-up, the main window and shutdown.
#pragma once

#include <expected>
#include <filesystem>
#include <future>
#include <string>

#include "platform/app_handle.h"
#include "platform/window.h"

// Builds and runs the application; returns when the event loop has ended.
void run();

namespace run_ {

inline constexpr const char* ENGINE_FAILED_TEXT = "Could not start the Sorvanel engine. Is opencode installed?";
inline constexpr const char* ENGINE_PORT_TAKEN_TEXT =
    "Port 4271 is taken by another program, so the agent engine cannot start.";
inline constexpr const char* SHELL_ADDRESS = "http://127.0.0.1:4272/";

// Once on the main thread when the event loop is ready: the main window, the data folders, the
// control server, the notebook kernel's start (once the engine answers, a few seconds at most),
// the menu bar and the engine-start thread.
std::expected<void, std::string> setup(platform::AppHandle& app);

// Configures and starts the engine, waits for it and for the control server, then shows the
// shell in the main window, or the failure in the splash status line. `engine_settled` is set
// once the engine answers or the wait for it ends, and at once when nothing of ours will answer.
void engine_thread(platform::AppHandle app, std::filesystem::path data_dir, std::filesystem::path engine_config,
                   std::filesystem::path engine_data, std::promise<void> engine_settled);

// Stop the engine, then the kernel, when the main window is destroyed and when the
// application exits.
void on_window_event(platform::AppHandle& app, const std::string& label, platform::WindowEvent event);
void on_run_event(platform::AppHandle& app, platform::RunEvent event);

// The standard menu bar with "Tools" → "Open Notebook" appended.
platform::Menu menu_bar();

}  // namespace run_
