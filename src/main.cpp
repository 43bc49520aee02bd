// Sorvanel's entry point.
#include <cstdio>
#include <cstdlib>

#include "lib/run.h"
#include "platform/session_bus.h"

int main() {
  // Changes the environment, so it comes before any thread starts.
  platform::skip_session_bus_launch();
  run();
  // Threads of the control server and of the engine start may still run: end the process
  // without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
