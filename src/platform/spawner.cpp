#include "platform/spawner.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/threads.h"

namespace platform::spawner {
namespace {

// ---- the child, between clone and exec: async-signal-safe calls only ----

[[noreturn]] void give_up(int report, int error) {
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// Handlers of the program must not run in the child (exec would reset them anyway), and SIGPIPE
// (ignored here), SIGINT and SIGTERM start with their defaults.
void reset_signals() {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    bool handled = (now.sa_flags & SA_SIGINFO) != 0 || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE || sig == SIGINT || sig == SIGTERM) ::sigaction(sig, &plain, nullptr);
  }
}

bool is_target(const Plan& plan, int fd) {
  for (const auto& [from, to] : plan.dups) {
    if (to == fd) return true;
  }
  for (int to : plan.to_null) {
    if (to == fd) return true;
  }
  return false;
}

// Puts the asked descriptors in place and closes every other one but `report`, which it moves
// above them all and gives back. `moved` has room for one entry per dup.
int arrange_descriptors(const Plan& plan, int report, int* moved) {
  int floor = 3;
  for (const auto& [from, to] : plan.dups) floor = std::max(floor, to + 1);
  for (int to : plan.to_null) floor = std::max(floor, to + 1);
  // First everything of ours above the targets, so that no placement overwrites a descriptor
  // that a later one still needs.
  report = ::fcntl(report, F_DUPFD_CLOEXEC, floor);
  if (report < 0) ::_exit(127);
  for (std::size_t i = 0; i < plan.dups.size(); ++i) {
    moved[i] = ::fcntl(plan.dups[i].first, F_DUPFD_CLOEXEC, floor);
    if (moved[i] < 0) give_up(report, errno);
  }
  for (std::size_t i = 0; i < plan.dups.size(); ++i) {
    if (::dup2(moved[i], plan.dups[i].second) < 0) give_up(report, errno);
  }
  for (int to : plan.to_null) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) give_up(report, errno);
    if (fd == to) {
      ::fcntl(fd, F_SETFD, 0);
    } else {
      if (::dup2(fd, to) < 0) give_up(report, errno);
      ::close(fd);
    }
  }
  // Nothing else of ours leaks into the child.
  for (int fd = 3; fd < floor; ++fd) {
    if (!is_target(plan, fd)) ::close(fd);
  }
  if (report > floor) ::close_range(static_cast<unsigned>(floor), static_cast<unsigned>(report - 1), 0);
  ::close_range(static_cast<unsigned>(report + 1), ~0U, 0);
  return report;
}

[[noreturn]] void become_child(const Plan& plan, pid_t program, int report, int* moved) {
  reset_signals();
  if (plan.own_process_group && ::setpgid(0, 0) != 0) give_up(report, errno);
  if (plan.dies_with_program) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(report, errno);
    // The program may have ended before the signal was asked for: then it never comes.
    if (::getppid() != program) ::_exit(127);
  }
  for (const auto& [resource, limit] : plan.limits) {
    if (::setrlimit(resource, &limit) != 0) give_up(report, errno);
  }
  report = arrange_descriptors(plan, report, moved);
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) give_up(report, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // As execvp does: a missing file tries the next place, a denied one is remembered, any other
  // failure ends the search.
  int error = ENOENT;
  bool denied = false;
  for (const std::string& path : plan.candidates) {
    ::execve(path.c_str(), plan.argv.data(), plan.envp.data());
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV && errno != ETIMEDOUT) {
      error = errno;
      break;
    }
  }
  give_up(report, denied && error == ENOENT ? EACCES : error);
}

// ---- the spawner thread ----

struct ChildStart {
  const Plan* plan;
  pid_t program;
  int report;
  int* moved;
};

int child_main(void* start) {
  auto* child = static_cast<ChildStart*>(start);
  become_child(*child->plan, child->program, child->report, child->moved);
}

constexpr std::size_t CHILD_STACK = 64 * 1024;  // the child's own frames are small

// The child shares the program's memory until it execs (CLONE_VM | CLONE_VFORK, as posix_spawn
// does), on a stack of its own, while this thread waits: copying the page tables of a program
// that has the web view loaded, and the copy-on-write faults that follow in every thread of it,
// cost far more than the child's own start. The child only calls async-signal-safe functions
// and writes nothing of ours but `moved` and this thread's errno.
std::expected<pid_t, int> clone_and_exec(const Plan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  std::vector<int> moved(plan.dups.size(), -1);
  ChildStart start{&plan, ::getpid(), report[1], moved.data()};
  auto stack = std::make_unique_for_overwrite<std::byte[]>(CHILD_STACK);  // the child writes before it reads
  pid_t pid = ::clone(child_main, stack.get() + CHILD_STACK, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  int error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(error);
  }
  // The report pipe closes on exec; a number in it is the child's reason for giving up.
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
  }
  return pid;
}

struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
};

[[noreturn]] void serve(Queue& queue) {
  // Signals go to the program's other threads; this one only starts children.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  while (true) {
    std::unique_lock lock(queue.mutex);
    queue.ready.wait(lock, [&] { return !queue.jobs.empty(); });
    auto job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    lock.unlock();
    job();
  }
}

// The queue the spawner thread serves, made with the thread on first use (and anew in a forked
// copy of the program, which has no spawner thread); none while no thread can be made (a later
// call tries again).
Queue* spawner_queue() {
  static std::mutex making;
  static Queue* queue = nullptr;  // never destroyed: the thread serves it until the process ends
  static pid_t served_in = 0;
  std::lock_guard lock(making);
  if (!queue || served_in != ::getpid()) {
    queue = nullptr;
    auto made = std::make_unique<Queue>();
    if (spawn_thread([served = made.get()] { serve(*served); })) {
      queue = made.release();
      served_in = ::getpid();
    }
  }
  return queue;
}

}  // namespace

std::expected<pid_t, int> start(const Plan& plan) {
  Queue* queue = spawner_queue();
  if (!queue) return std::unexpected(EAGAIN);
  std::promise<std::expected<pid_t, int>> result;
  auto started = result.get_future();
  {
    std::lock_guard lock(queue->mutex);
    queue->jobs.emplace_back([&] { result.set_value(clone_and_exec(plan)); });
  }
  queue->ready.notify_one();
  return started.get();
}

}  // namespace platform::spawner
