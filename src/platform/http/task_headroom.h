// How many more tasks (processes and threads) the per-user process limit (RLIMIT_NPROC) lets
// this program's user start. Every thread and child of the program, and of the user's other
// programs, counts against that one limit.
#pragma once

#include <chrono>
#include <optional>

namespace platform {

// The tasks the user may still start: exact, or a lower bound when that is at least `enough`
// (it is then read from the machine's task count alone, without counting the user's own).
// None when no limit applies.
std::optional<long> tasks_left(long enough);

// Tasks kept back from work that can be refused: `take_one` says whether one more task may be
// started with `reserve` tasks still left after it. The count is taken afresh at most once per
// `recount`, and every task granted meanwhile is counted as started. Not thread-safe.
class TaskHeadroom {
 public:
  explicit TaskHeadroom(std::chrono::milliseconds recount = std::chrono::milliseconds(100)) : recount_(recount) {}

  bool take_one(long reserve);

 private:
  // A lower bound at least this far above every reserve asked for is as good as a count.
  static constexpr long ENOUGH = 1024;
  const std::chrono::milliseconds recount_;
  std::chrono::steady_clock::time_point counted_at_{};
  bool counted_ = false;
  std::optional<long> left_;  // at the last count, less the tasks granted since
};

}  // namespace platform
