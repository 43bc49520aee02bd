// The one thread from which every child process is started. A parent-death signal fires when
// the *thread* that started the child ends, not the program: children started from a thread that
// lives as long as the program end with the program and not before.
#pragma once

#include <expected>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace platform::spawner {

// Everything the child does between its start and exec, prepared beforehand: in the child of a
// program with many threads only async-signal-safe calls may run, so nothing is allocated there.
struct Plan {
  std::vector<std::string> candidates;   // paths tried with execve in turn (the PATH lookup)
  std::vector<char*> argv;               // null-terminated; points into the caller's strings
  std::vector<char*> envp;               // null-terminated; points into the caller's strings
  std::vector<std::pair<int, int>> dups; // a descriptor of ours, the number it gets in the child
  std::vector<int> to_null;              // descriptor numbers opened on /dev/null in the child
  std::vector<std::pair<int, rlimit>> limits;  // setrlimit() in the child
  std::string cwd;                       // empty: the program's working directory
  bool own_process_group = false;
  bool dies_with_program = true;         // SIGKILL when the program ends
};

// Starts the child from the spawner thread (made on first use) and gives its pid, or the errno
// that kept it from starting.
std::expected<pid_t, int> start(const Plan& plan);

}  // namespace platform::spawner
