// The self-update task: 15 s after start, and then every 6 hours (30 minutes after a failure),
// asks the update facility for a newer version and installs it for the next launch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app_handle.h"

namespace updater {

inline constexpr std::uint64_t FIRST_PAUSE = 15;
inline constexpr std::uint64_t UP_TO_DATE_PAUSE = 21'600;
inline constexpr std::uint64_t FAILED_PAUSE = 1'800;

// A channel with room for one message; the receiver also wakes when the sender is gone.
class PauseChannel {
 public:
  void send();          // blocks while the message before is not taken
  void sender_gone();
  void receive();       // until a message or the sender's end

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool full_ = false;
  bool closed_ = false;
};

// Sleeps on this thread, then sends one empty message and releases the sending end.
void sleep_thread(std::shared_ptr<PauseChannel> sender, std::uint64_t seconds);

// A pause of whole seconds on a short-lived thread of its own.
void async_sleep(std::uint64_t seconds);

// One pass: true when an update was installed, false when up to date, or the error's text.
std::expected<bool, std::string> check_and_install(const platform::AppHandle& app);

// The task body: runs until an update is installed.
void spawn(platform::AppHandle app);

// The schedule with its pause and pass given, so it can be driven without waiting.
using Sleep = std::function<void(std::uint64_t seconds)>;
using Pass = std::function<std::expected<bool, std::string>(const platform::AppHandle&)>;
void run_schedule(platform::AppHandle app, const Sleep& sleep, const Pass& pass);

}  // namespace updater
