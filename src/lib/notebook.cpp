#include "lib/notebook.h"

#include <cstdlib>
#include <mutex>

#include "lib/navigation.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/url.h"
#include "sandbox/sandbox.h"

namespace fs = std::filesystem;

std::string resolve_python(std::span<const char* const> candidates) {
  const char* chosen = std::getenv("SV_PYTHON");
  if (chosen && *chosen && platform::is_valid_utf8(chosen)) return chosen;
  for (const char* candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return "python3";
}

std::string notebook_address() { return "http://" + std::string(KERNEL_HOST) + ":" + std::to_string(KERNEL_PORT) + "/"; }

std::string notebook_window_address(const std::string& token) {
  return token.empty() ? notebook_address() : notebook_address() + "#" + token;
}

namespace {

// The system's own text of a failed start, without the launcher's "could not start X: ".
std::string start_error(const std::string& error, const std::string& program) {
  std::string prefix = "could not start " + program + ": ";
  return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

}  // namespace

namespace run_ {

void kernel_thread(platform::AppHandle app, fs::path script, fs::path working_dir) {
  std::string python = resolve_python();
  // Only a failure to start counts: an interpreter whose --version fails is still used.
  platform::Command probe{.program = python, .args = {"--version"}};
  if (!platform::run(probe)) {
    platform::log_line("python3 not found — notebook disabled");
    return;
  }
  std::string token = platform::random_hex(32);
  // Not confined: cells work on the user's own files. Process ids of its own end whatever a
  // cell leaves running together with the kernel.
  platform::Command command = sandbox::unconfined({.program = python, .args = {script.string()}, .cwd = working_dir});
  command.env = {{"SV_NB_PORT", std::to_string(KERNEL_PORT)}, {KERNEL_TOKEN_VARIABLE, token}};
  command.out = platform::Stream::inherit;
  command.err = platform::Stream::inherit;
  command.own_process_group = true;
  auto child = platform::spawn(command);
  if (!child) {
    platform::log_line("failed to start notebook kernel: " + start_error(child.error(), command.program));
    return;
  }
  auto kernel = app.state<Kernel>();
  if (!kernel) {  // nowhere to keep it: a kernel nobody could stop must not run
    kill_child_group(*child);
    return;
  }
  std::lock_guard lock(kernel->lock);
  kernel->child = *child;
  kernel->token = std::move(token);
}

void on_menu_event(platform::AppHandle& app, const std::string& id) {
  if (id == OPEN_NOTEBOOK_ID) open_notebook(app);
}

}  // namespace run_

void open_notebook(platform::AppHandle app) {
  if (auto opening = platform::spawn_thread([app] { open_notebook_thread(app); }); !opening) {
    platform::log_line("notebook: " + opening.error());
  }
}

void open_notebook_thread(platform::AppHandle app) {
  if (app.has_window(NOTEBOOK_LABEL)) {
    app.show_window(NOTEBOOK_LABEL);
    app.focus_window(NOTEBOOK_LABEL);
    return;
  }
  if (wait_for_port(KERNEL_HOST, KERNEL_PORT, NOTEBOOK_PORT_TRIES)) {
    app.run_on_main_thread([app] { build_notebook_window(app); });
    return;
  }
  app.message_dialog(NOTEBOOK_DIALOG_TITLE, NOTEBOOK_DIALOG_TEXT);
}

platform::QuitQuestion notebook_quit_question() {
  // The page's save dialog; it answers true once the notebook is saved.
  return {.text = "Save the notebook before quitting?",
          .detail = "Its cells have changes that are not saved. If you quit without saving, they are lost.",
          .save_script = "return await saveBeforeLeaving();"};
}

void build_notebook_window(platform::AppHandle app) {
  std::string token;
  if (auto kernel = app.state<Kernel>()) {
    std::lock_guard lock(kernel->lock);
    token = kernel->token;
  }
  std::string address = notebook_window_address(token);
  if (!platform::parse_url(address)) return;
  // A window "notebook" made meanwhile by a second click makes this one fail; one window stays.
  (void)app.create_window({.label = NOTEBOOK_LABEL,
                           .url = address,
                           .title = NOTEBOOK_TITLE,
                           .width = NOTEBOOK_WIDTH,
                           .height = NOTEBOOK_HEIGHT,
                           .ask_before_close = true,
                           .quit_question = notebook_quit_question(),
                           .on_navigation = guard_navigation});
}

void stop_kernel(Kernel& kernel) {
  std::lock_guard lock(kernel.lock);
  auto child = std::exchange(kernel.child, std::nullopt);
  kernel.token.clear();
  if (!child) return;
  // The kernel inherits the program's streams, so there are no pipes of its own to close.
  kill_child_group(*child);
}
