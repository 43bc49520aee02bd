// Runs code in a child process under a per-user process limit (RLIMIT_NPROC), as a user id of
// its own: process ids are unique, so no other process has that user id, and the limit counts
// only the child's own threads and processes. Changing user needs root; as another user (or as
// root of a user namespace, where that id is not mapped) the child cannot be made.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>

namespace test_support {

class LimitedUser {
 public:
  // Forks, changes user, sets the limit to `tasks` (the hard limit leaves the child room to
  // raise it) and runs `body`; the child ends with status 0 when `body` returns. The child is
  // killed with the test.
  LimitedUser(rlim_t tasks, const std::function<void()>& body);
  ~LimitedUser();  // kills the child if it still runs, and reaps it
  LimitedUser(const LimitedUser&) = delete;
  LimitedUser& operator=(const LimitedUser&) = delete;

  // Why the child could not be made to run as a limited user; none when it runs.
  const std::optional<std::string>& unavailable() const { return unavailable_; }
  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the child to end (at most `seconds`) and gives its wait status; none if it runs on.
  std::optional<int> wait(int seconds);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<std::string> unavailable_;
};

}  // namespace test_support
