/*
 * Repeats a check, a pause and another check until an update has been installed. run_schedule
 * holds the timing and takes its sleep and its pass as functions; spawn supplies async_sleep and
 * check_and_install and runs the loop on the calling thread, so it returns only after an install.
 * The pass steers the loop through its result: an error or false picks the length of the next
 * pause, true ends it. A pause normally blocks on a PauseChannel that a helper thread fills when
 * its time is up.
 */
#include "updater/updater.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/text.h"
#include "platform/threads.h"
#include "platform/update_facility.h"

namespace updater {
namespace {

void log_line(const std::string& text) {
  std::fprintf(stderr, "[sorvanel] %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

void PauseChannel::send() {
  std::unique_lock lock(mutex_);
  // Senders and receivers wait on the same condition variable, so each rechecks its own condition
  // and every change wakes all of them.
  changed_.wait(lock, [this] { return !full_; });
  full_ = true;
  changed_.notify_all();
}

void PauseChannel::sender_gone() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void PauseChannel::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return full_ || closed_; });
  full_ = false;
  changed_.notify_all();
}

void sleep_thread(std::shared_ptr<PauseChannel> sender, std::uint64_t seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  sender->send();
  sender->sender_gone();
}

void async_sleep(std::uint64_t seconds) {
  // Both threads own the channel: the receiver may return right after send(), while the helper
  // still has to call sender_gone() on it.
  auto channel = std::make_shared<PauseChannel>();
  if (auto sleeper = platform::spawn_thread([channel, seconds] { sleep_thread(channel, seconds); }); !sleeper) {
    // The pause is kept all the same, on this thread.
    log_line("update pause: " + sleeper.error());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return;
  }
  channel->receive();
}

std::expected<bool, std::string> check_and_install(const platform::AppHandle& app) {
  auto builder = platform::updater_builder(app);
  if (!builder) return std::unexpected(builder.error());
  // A value that is not valid UTF-8 is no override at all.
  const char* override_url = std::getenv("SORVANEL_UPDATE_URL");
  if (override_url && platform::is_valid_utf8(override_url)) {
    auto url = platform::parse_url(override_url);
    // An override that is valid UTF-8 but does not parse fails the whole pass; the default
    // endpoints are not tried instead.
    if (!url) return std::unexpected(url.error());
    builder->endpoints({*url});
  }
  auto updater = builder->build();
  if (!updater) return std::unexpected(updater.error());
  auto update = updater->check();
  if (!update) return std::unexpected(update.error());
  // The outer expected carries a failed check; the optional inside it is empty when nothing newer
  // was found.
  if (!*update) {
    log_line("up to date (" + app.state<platform::UpdateSettings>()->current_version.text() + ")");
    return false;
  }
  log_line("update " + (*update)->current_version + " -> " + (*update)->version + ": downloading");
  auto installed = updater->download_and_install(**update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!installed) return std::unexpected(installed.error());
  log_line("update " + (*update)->version + " installed; applies on next launch");
  return true;
}

void run_schedule(platform::AppHandle app, const Sleep& sleep, const Pass& pass) {
  sleep(FIRST_PAUSE);
  while (true) {
    auto outcome = pass(app);
    std::uint64_t pause = UP_TO_DATE_PAUSE;
    if (!outcome) {
      log_line("update check failed: " + outcome.error());
      pause = FAILED_PAUSE;
    } else if (*outcome) {
      return;  // the handle is released with the task
    }
    sleep(pause);
  }
}

void spawn(platform::AppHandle app) { run_schedule(std::move(app), async_sleep, check_and_install); }

}  // namespace updater
