// The on-device notebook: the python kernel started once at start-up, the "notebook" window
// that shows the kernel's page, the Tools menu item that opens it, and the kernel's stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "lib/engine.h"
#include "platform/app_handle.h"

inline constexpr const char* KERNEL_HOST = "127.0.0.1";
inline constexpr uint16_t KERNEL_PORT = 8799;
// The kernel's token reaches the kernel alone in this variable, and its window in the address's
// fragment, which the web view never sends to a server.
inline constexpr const char* KERNEL_TOKEN_VARIABLE = "SV_NB_TOKEN";
// Where the interpreter is looked for after SV_PYTHON, in this order; then "python3" on PATH.
inline constexpr const char* PYTHON_CANDIDATES[] = {"/opt/homebrew/bin/python3", "/usr/local/bin/python3",
                                                    "/usr/bin/python3"};
inline constexpr const char* OPEN_NOTEBOOK_ID = "open-notebook";
inline constexpr const char* NOTEBOOK_LABEL = "notebook";
inline constexpr const char* NOTEBOOK_TITLE = "Sorvanel Notebook — on-device";
inline constexpr int NOTEBOOK_WIDTH = 1120;
inline constexpr int NOTEBOOK_HEIGHT = 840;
// Connection tries (300 ms apart) before a new window: about three seconds.
inline constexpr uint32_t NOTEBOOK_PORT_TRIES = 10;
inline constexpr const char* NOTEBOOK_DIALOG_TITLE = "Sorvanel Notebook";
inline constexpr const char* NOTEBOOK_DIALOG_TEXT =
    "The notebook kernel isn't running. It needs python3 with pandas, numpy and matplotlib — install those, "
    "then restart Sorvanel.";

// The interpreter to run: SV_PYTHON when set and not empty (unchecked), else the first of
// `candidates` that exists, else "python3".
std::string resolve_python(std::span<const char* const> candidates = PYTHON_CANDIDATES);

// "http://127.0.0.1:8799/": the address of the kernel's page.
std::string notebook_address();

// The address the notebook window opens: the kernel's page with the token as its fragment.
std::string notebook_window_address(const std::string& token);

// Opens the notebook window on a thread of its own; returns at once.
void open_notebook(platform::AppHandle app);

// Shows and focuses the notebook window; creates it when the kernel answers; else tells the
// user that the kernel is not running.
void open_notebook_thread(platform::AppHandle app);

// What quitting asks while the notebook holds unsaved cells; it offers the page's own save.
platform::QuitQuestion notebook_quit_question();

// Main thread only: the window "notebook" on the kernel's page, given the stored kernel's token.
// Closing it, or quitting, lets the page ask first when it holds unsaved work. A failure is
// ignored.
void build_notebook_window(platform::AppHandle app);

// Stops the stored kernel and its process group, if any; leaves Kernel empty.
void stop_kernel(Kernel& kernel);

namespace run_ {

// Probes the interpreter, then starts the kernel script in a process group of its own with a
// new random token, and stores both in the application's Kernel. One attempt; failures are
// logged.
void kernel_thread(platform::AppHandle app, std::filesystem::path script, std::filesystem::path working_dir);

// The menu handler: "open-notebook" opens the notebook; other ids are ignored.
void on_menu_event(platform::AppHandle& app, const std::string& id);

}  // namespace run_
