// Threads that run on their own and are never joined.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {

// The failure text of a thread that could not be made.
inline constexpr std::string_view THREAD_FAILURE = "failed to spawn thread";

// Starts `body` on a new detached thread. When no thread can be made (a process limit is
// reached, say) the error tells why and `body` never runs: the caller answers or logs the
// failure; the program goes on.
template <class Body>
[[nodiscard]] std::expected<void, std::string> spawn_thread(Body&& body) {
  try {
    std::thread(std::forward<Body>(body)).detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(THREAD_FAILURE) + ": " + error.code().message());
  }
}

}  // namespace platform
