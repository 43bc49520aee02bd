#include "platform/http/worker_pool.h"

#include <system_error>
#include <thread>

namespace platform::http {

WorkerPool::~WorkerPool() { finish(); }

WorkerPool::Outcome WorkerPool::run(Job& job, long reserve, bool may_wait) {
  std::unique_lock lock(mutex_);
  bool free_thread = free_ > static_cast<int>(jobs_.size());
  if (!free_thread) {
    lock.unlock();
    bool started = start_thread(reserve);
    lock.lock();
    if (!started && (!may_wait || threads_ == 0)) return Outcome::Refused;
    free_thread = started;
  }
  jobs_.push_back(std::move(job));
  lock.unlock();
  work_came_.notify_one();
  return free_thread ? Outcome::Running : Outcome::Waiting;
}

bool WorkerPool::start_thread(long reserve) {
  if (!headroom_.take_one(reserve)) return false;
  {
    std::lock_guard lock(mutex_);
    if (finishing_) return false;
    ++threads_;
  }
  try {
    std::thread([this] { work(); }).detach();
    return true;
  } catch (const std::system_error&) {  // a process limit the count did not foresee
    std::lock_guard lock(mutex_);
    if (--threads_ == 0) all_ended_.notify_all();
    return false;
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the thread counts as free again
      lock.lock();
      continue;
    }
    if (finishing_) break;
    ++free_;
    bool got = work_came_.wait_for(lock, idle_end_, [this] { return !jobs_.empty() || finishing_; });
    --free_;
    if (!got) break;
  }
  // The last thing this thread does with the pool: finish() may destroy it right after.
  if (--threads_ == 0) all_ended_.notify_all();
}

void WorkerPool::finish() {
  std::unique_lock lock(mutex_);
  finishing_ = true;
  work_came_.notify_all();
  all_ended_.wait(lock, [this] { return threads_ == 0; });
}

int WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

}  // namespace platform::http
