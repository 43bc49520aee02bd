// Sorvanel's entry point: the control server, until the process is asked to stop.
#include <csignal>

#include "lib/locations.h"
#include "platform/app_handle.h"
#include "platform/files.h"
#include "publish/server.h"

int main() {
  // SIGINT and SIGTERM are taken by sigwait below instead of ending the process at once.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto data = lib::data_directory();
  platform::make_dirs(data);
  publish::start(data, lib::resource_directory() / "shell-dist", platform::AppHandle());

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
