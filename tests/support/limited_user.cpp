/*
 * Forks a child that gives up root, limits its own number of processes and then runs the caller's
 * body. A pipe reports whether the setup worked: the child writes one byte just before the body,
 * and the constructor waits for it. Afterwards the parent polls with waitpid and notes in
 * `reaped_` that the child is gone, since its process id may then be used again and must not be
 * signalled.
 */
#include "support/limited_user.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test_support {

LimitedUser::LimitedUser(rlim_t tasks, const std::function<void()>& body) {
  if (geteuid() != 0) {
    unavailable_ = "needs root to run a child as a user of its own";
    return;
  }
  int ready[2];
  if (::pipe(ready) != 0) {
    unavailable_ = "no pipe";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    // Process 1234 becomes user 3000001234.
    uid_t user = 3'000'000'000u + static_cast<uid_t>(::getpid());
    if (::setgroups(0, nullptr) != 0 && errno != EPERM) ::_exit(3);
    // The group changes first, because after setuid the child may no longer change it.
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(3);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // after setuid, which clears it
    // The hard limit is at least 256: `tasks` of 20 gives 20 soft and 256 hard.
    rlimit limit{tasks, std::max<rlim_t>(tasks, 256)};  // room for the child to raise its own
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(4);
    (void)!::write(ready[1], "y", 1);
    ::close(ready[1]);
    body();
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  // A child that exits early closes the pipe, so read gives 0. This needs the parent's own write
  // end closed first.
  bool ran = pid_ > 0 && ::read(ready[0], &answer, 1) == 1;
  ::close(ready[0]);
  if (!ran) unavailable_ = "cannot run a child as a user of its own here (a user namespace maps no other user)";
}

LimitedUser::~LimitedUser() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool LimitedUser::running() {
  if (pid_ <= 0 || reaped_) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  reaped_ = true;
  return false;
}

std::optional<int> LimitedUser::wait(int seconds) {
  // Twenty polls of 50 ms make one second.
  for (int i = 0; i < seconds * 20; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace test_support
