// Sorvanel's entry point.
#include <cstdio>
#include <cstdlib>

#include "lib/run.h"

int main() {
  run();
  // Threads of the control server and of the engine start may still run: end the process
  // without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
