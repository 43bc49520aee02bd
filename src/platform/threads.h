// Threads that run on their own and are never joined.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {

// Starts `body` on a new detached thread; a thread that cannot be created stops the process,
// since the work it was meant to do would otherwise be lost without a word.
template <class Body>
void spawn_thread(Body&& body) {
  try {
    std::thread(std::forward<Body>(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace platform
