// The threads that answer requests. A thread is made only when a request finds none free, and
// one that has had nothing to do for a while ends, so the number of threads follows the
// requests being answered, not the connections open. Each new thread must leave a reserve of
// the user's process limit free (see TaskHeadroom): the rest of the program (GLib, WebKit, the
// children the requests start) must still be able to start theirs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/http/task_headroom.h"

namespace platform::http {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(std::chrono::milliseconds idle_end) : idle_end_(idle_end) {}
  ~WorkerPool();  // waits for every thread to end
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  enum class Outcome {
    Running,   // a free thread or a new one took the job
    Waiting,   // every thread is busy and no new one may be made: the next free one takes it
    Refused,   // no thread may be made and none will come free: the job is handed back
  };
  // Runs the job on a free thread, else on a new one when `reserve` tasks stay free after it. If
  // neither, the job waits for a busy thread when `may_wait`; otherwise (or with no thread at
  // all) it is refused and left in `job`. Called from one thread only (the headroom's count
  // is not shared).
  Outcome run(Job& job, long reserve, bool may_wait);

  // Ends the threads once the jobs given so far are done, and waits for that.
  void finish();

  int threads() const;

 private:
  void work();
  bool start_thread(long reserve);

  const std::chrono::milliseconds idle_end_;
  TaskHeadroom headroom_;
  mutable std::mutex mutex_;
  std::condition_variable work_came_;
  std::condition_variable all_ended_;
  std::deque<Job> jobs_;
  int threads_ = 0;
  int free_ = 0;  // threads waiting for a job
  bool finishing_ = false;
};

}  // namespace platform::http
