#include "platform/http/connection_loop.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/http/connection_limits.h"
#include "platform/http/http_connection.h"
#include "platform/http/socket_io.h"
#include "platform/http/worker_pool.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// A worker thread with nothing to do for this long ends.
constexpr std::chrono::milliseconds WORKER_IDLE_END = 5s;
// accept() failures that last until descriptors or memory are freed, with nothing of ours to
// free: accepting pauses this long instead of spinning.
constexpr std::chrono::milliseconds RESOURCE_RETRY = 100ms;
// Descriptors left to the rest of the program (files it sends, children it starts): a new
// connection that takes one of them closes the oldest waiting connection.
constexpr int DESCRIPTORS_KEPT = 64;
constexpr int ACCEPTS_PER_WAKE = 64;
// How long a worker waits for the next request on a kept-alive connection before giving the
// connection back to the loop: a busy client sends it about as soon as it has the answer, and
// serving it on the same thread spares two hand-overs.
constexpr std::chrono::milliseconds NEXT_REQUEST_GRACE = 5ms;

bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

struct Peer {
  std::string address;
  bool loopback = false;
};

Peer describe(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return {text, (ntohl(v4.sin_addr.s_addr) >> 24) == 127};
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  return {text, IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)};
}

int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

int millis_until(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  return static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count(), 1 << 30));
}

struct Waiting;
using Queue = std::list<Waiting>;

// A connection the loop holds, on one of its queues.
struct Waiting {
  std::unique_ptr<Connection> connection;
  Clock::time_point since;     // when the loop took it: accepted, or given back after an answer
  Clock::time_point deadline;  // when it is closed if nothing more happens
  Queue* queue = nullptr;
  Queue::iterator place;
};

class Loop {
 public:
  Loop(int listening, int stop_fd, const Handler& handler)
      : listening_(listening), stop_fd_(stop_fd), handler_(handler), descriptor_limit_(descriptor_limit()) {}

  ~Loop() {
    if (epoll_ >= 0) ::close(epoll_);
    if (returned_fd_ >= 0) ::close(returned_fd_);
  }

  void run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    returned_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || returned_fd_ < 0) return;
    // What the program holds already is about the lowest free descriptor's number.
    connection_room_ = std::max(1, descriptor_limit_ - descriptors_kept_ - returned_fd_);
    watch(listening_, &listening_);
    watch(stop_fd_, &stop_fd_);
    watch(returned_fd_, &returned_fd_);
    std::array<epoll_event, 256> events;
    bool stopping = false;
    while (!stopping) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), next_timeout());
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        void* what = events[static_cast<size_t>(i)].data.ptr;
        if (what == &stop_fd_) {
          stopping = true;
        } else if (what == &listening_) {
          accept_some();
        } else if (what == &returned_fd_) {
          take_returned();
        } else {
          on_readable(*static_cast<Waiting*>(what));
        }
      }
      closed_.clear();  // no event of this round can name them any more
      expire(Clock::now());
    }
    // Connections that wait are closed; those being answered end their answer (every wait
    // they make ends with the stop) and come back to be closed.
    fresh_.clear();
    started_.clear();
    lingering_.clear();
    pool_.finish();
    std::lock_guard lock(returned_mutex_);
    returned_.clear();
  }

 private:
  struct Returned {
    std::unique_ptr<Connection> connection;
    Connection::After after;
  };

  void watch(int fd, void* what) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = what;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  // Waits for the connection's next bytes: one event, after which it is armed again if still
  // waiting (so that a connection handed to a worker gives the loop no more events).
  void arm(Waiting& waiting, bool first) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.ptr = &waiting;
    ::epoll_ctl(epoll_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, waiting.connection->fd(), &event);
  }

  int next_timeout() const {
    auto now = Clock::now();
    std::optional<Clock::time_point> next = accept_paused_until_;
    for (const Queue* queue : {&fresh_, &started_, &lingering_}) {
      if (!queue->empty() && (!next || queue->front().deadline < *next)) next = queue->front().deadline;
    }
    return next ? millis_until(*next, now) : -1;
  }

  void accept_some() {
    for (int i = 0; i < ACCEPTS_PER_WAKE; ++i) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      int fd = ::accept4(listening_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        admit(fd, describe(address));
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EPERM) continue;
      if (out_of_resources(errno) && close_longest_waiting()) continue;
      if (out_of_resources(errno)) pause_accepting();
      return;
    }
  }

  void pause_accepting() {
    accept_paused_until_ = Clock::now() + RESOURCE_RETRY;
    epoll_event event{};
    event.data.ptr = &listening_;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listening_, &event);
  }

  void resume_accepting() {
    accept_paused_until_.reset();
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &listening_;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listening_, &event);
  }

  void admit(int fd, Peer peer) {
    auto slot = limits_.admit(peer.address, peer.loopback);
    // Loopback is held only to the cap in all: the longest waiting connection makes room.
    if (!slot && peer.loopback && close_longest_waiting()) slot = limits_.admit(peer.address, peer.loopback);
    if (!slot) {
      ::close(fd);
      return;
    }
    // Descriptors run short: the connections (this one among them) would leave the rest of the
    // program too few, or the rest of it has taken more meanwhile (descriptors are numbered from
    // the lowest free one, so a high number means few are free).
    if (limits_.open_connections() > connection_room_ || fd >= descriptor_limit_ - descriptors_kept_) {
      close_longest_waiting();
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    wait_for_head(std::make_unique<Connection>(fd, std::move(peer.address), peer.loopback, std::move(*slot), stop_fd_),
                  true);
  }

  void wait_for_head(std::unique_ptr<Connection> connection, bool first) {
    auto now = Clock::now();
    bool started = connection->head_started();
    Queue& queue = started ? started_ : fresh_;
    queue.push_back(Waiting{std::move(connection), now,
                            now + (started ? limits::HEAD_DEADLINE : limits::IDLE_TIMEOUT), &queue, {}});
    queue.back().place = std::prev(queue.end());
    arm(queue.back(), first);
  }

  void linger(std::unique_ptr<Connection> connection, bool first) {
    ::shutdown(connection->fd(), SHUT_WR);
    auto now = Clock::now();
    lingering_.push_back(Waiting{std::move(connection), now, now + limits::LINGER_TIME, &lingering_, {}});
    lingering_.back().place = std::prev(lingering_.end());
    arm(lingering_.back(), first);
  }

  std::unique_ptr<Connection> take(Waiting& waiting) {
    auto connection = std::move(waiting.connection);
    waiting.queue->erase(waiting.place);
    return connection;
  }

  void on_readable(Waiting& waiting) {
    if (waiting.queue == &closed_) return;
    if (waiting.queue == &lingering_) {
      if (waiting.connection->drop_input(scratch_)) {
        arm(waiting, false);
      } else {
        take(waiting);
      }
      return;
    }
    auto head = waiting.connection->take_input(scratch_);
    if (head == Connection::Head::Incomplete) {
      if (waiting.queue == &fresh_ && waiting.connection->head_started()) {
        // The first byte of a head: it has its own deadline from now on.
        started_.splice(started_.end(), fresh_, waiting.place);
        waiting.queue = &started_;
        waiting.deadline = Clock::now() + limits::HEAD_DEADLINE;
      }
      arm(waiting, false);
      return;
    }
    after_head(take(waiting), head, false);
  }

  // What follows a head that was complete, refused or cut off.
  void after_head(std::unique_ptr<Connection> connection, Connection::Head head, bool first) {
    switch (head) {
      case Connection::Head::Complete: return hand_over(std::move(connection));
      case Connection::Head::Refused: return linger(std::move(connection), first);
      case Connection::Head::Incomplete: return wait_for_head(std::move(connection), first);
      case Connection::Head::Closed: return;
    }
  }

  void hand_over(std::unique_ptr<Connection> connection) {
    Connection* raw = connection.get();
    bool loopback = raw->loopback();
    WorkerPool::Job job = [this, connection = std::move(connection)]() mutable { serve(std::move(connection)); };
    // Other machines get a thread only while the reserve for loopback stays free, and never
    // wait for one; the window's requests wait for a busy thread when no new one may be made.
    long reserve = loopback ? limits::TASKS_KEPT_FOR_THE_PROGRAM : limits::TASKS_KEPT_FOR_LOOPBACK;
    if (pool_.run(job, reserve, loopback) == WorkerPool::Outcome::Refused) raw->refuse(503);
    // A refused job still holds its connection, which closes with it here.
  }

  // On a worker: answers the request, and the next ones on the connection while they follow at
  // once (as a busy client's do); the connection goes back to the loop when it would wait.
  void serve(std::unique_ptr<Connection> connection) {
    while (true) {
      auto after = connection->serve(handler_);
      if (after != Connection::After::KeepAlive) {
        if (after == Connection::After::Linger) give_back(std::move(connection), after);
        return;
      }
      auto head = connection->parse_held();
      if (head == Connection::Head::Incomplete && !connection->head_started() &&
          wait_readable(connection->fd(), Clock::now() + NEXT_REQUEST_GRACE, stop_fd_)) {
        std::array<char, 16 * 1024> scratch;
        head = connection->take_input(scratch);
      }
      switch (head) {
        case Connection::Head::Complete: continue;
        case Connection::Head::Closed: return;
        case Connection::Head::Refused: return give_back(std::move(connection), Connection::After::Linger);
        case Connection::Head::Incomplete: return give_back(std::move(connection), Connection::After::KeepAlive);
      }
    }
  }

  void give_back(std::unique_ptr<Connection> connection, Connection::After after) {
    bool wake;
    {
      std::lock_guard lock(returned_mutex_);
      wake = returned_.empty();
      returned_.push_back({std::move(connection), after});
    }
    uint64_t one = 1;
    if (wake) [[maybe_unused]] auto written = ::write(returned_fd_, &one, sizeof one);
  }

  void take_returned() {
    uint64_t count;
    [[maybe_unused]] auto read = ::read(returned_fd_, &count, sizeof count);
    std::vector<Returned> returned;
    {
      std::lock_guard lock(returned_mutex_);
      returned.swap(returned_);
    }
    for (auto& [connection, after] : returned) {
      if (after == Connection::After::Linger) {
        linger(std::move(connection), false);
      } else {
        // A request that came right behind the last one is already held.
        auto head = connection->parse_held();
        after_head(std::move(connection), head, false);
      }
    }
  }

  // Closes the connection that has waited longest without a whole head (one that is only
  // being closed goes first); false when there is none.
  bool close_longest_waiting() {
    Queue* from = !lingering_.empty() ? &lingering_ : nullptr;
    if (!from && !fresh_.empty()) from = &fresh_;
    if (!from && !started_.empty()) from = &started_;
    if (from == &fresh_ && !started_.empty() && started_.front().since < fresh_.front().since) from = &started_;
    if (!from) return false;
    Waiting& oldest = from->front();
    oldest.connection.reset();  // its descriptor is free at once
    closed_.splice(closed_.end(), *from, oldest.place);
    oldest.queue = &closed_;
    return true;
  }

  void expire(Clock::time_point now) {
    for (Queue* queue : {&fresh_, &started_, &lingering_}) {
      while (!queue->empty() && queue->front().deadline <= now) queue->pop_front();
    }
    if (accept_paused_until_ && *accept_paused_until_ <= now) resume_accepting();
  }

  int listening_;  // (not const: its address tags its events, as do the next two)
  int stop_fd_;
  const Handler& handler_;
  const int descriptor_limit_;
  const int descriptors_kept_ = std::min(DESCRIPTORS_KEPT, descriptor_limit_ / 8);
  int connection_room_ = 0;  // connections that leave the kept descriptors free
  int epoll_ = -1;
  int returned_fd_ = -1;  // an eventfd: readable while workers have given connections back
  ConnectionLimits limits_{{limits::MAX_CONNECTIONS_PER_REMOTE_PEER, limits::MAX_REMOTE_CONNECTIONS,
                            limits::MAX_CONNECTIONS}};
  Queue fresh_;      // no byte of a head yet: closed IDLE_TIMEOUT after `since`
  Queue started_;    // a head begun: closed HEAD_DEADLINE after its first byte
  Queue lingering_;  // answered and closing: what the client still sends is dropped a moment
  Queue closed_;     // closed during this round of events, kept until the round ends
  std::optional<Clock::time_point> accept_paused_until_;
  std::array<char, 64 * 1024> scratch_;
  std::mutex returned_mutex_;
  std::vector<Returned> returned_;
  WorkerPool pool_{WORKER_IDLE_END};  // last: its threads end before the rest goes
};

}  // namespace

void run_connection_loop(int listening, int stop_fd, const Handler& handler) {
  Loop(listening, stop_fd, handler).run();
}

}  // namespace platform::http
