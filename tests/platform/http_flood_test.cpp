// The HTTP server under floods of idle connections from loopback (any local process can send
// them): the window's own requests are still answered, the connections cost no thread, and
// neither short descriptors nor a per-user process limit take the server or its process down.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/http/http_server.h"
#include "platform/process.h"
#include "support/desktop.h"
#include "support/http_client.h"
#include "support/limited_user.h"

namespace {

using namespace std::chrono_literals;
using namespace platform::http;

Response answer_or_run(Request& request) {
  if (request.target == "/run") {
    // What the window's routes do: a child fed through standard input.
    auto ran = platform::run({.program = "cat", .inputs = {{0, "from a child"}}});
    return ran ? Response{200, {}, ran->out} : Response{500, {}, ran.error()};
  }
  return Response{200, {}, "shell " + request.target};
}

// The threads of a process, from /proc.
int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// `count` connections from loopback that never send a byte, each opened again as soon as the
// server has closed it, until the value goes away.
class IdleFlood {
 public:
  IdleFlood(int port, int count) : fds_(static_cast<size_t>(count), -1) {
    thread_ = std::thread([this, port] {
      while (!done_) {
        for (int& fd : fds_) {
          if (fd >= 0 && closed_by_server(fd)) {
            ::close(fd);
            fd = -1;
            ++closed_;
          }
          if (fd < 0 && (fd = open_to(port)) >= 0) ++opened_;
        }
        std::this_thread::sleep_for(20ms);
      }
      for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
      }
    });
  }
  ~IdleFlood() {
    done_ = true;
    thread_.join();
  }
  long opened() const { return opened_; }
  long closed() const { return closed_; }

 private:
  static int open_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static bool closed_by_server(int fd) {
    pollfd p{fd, POLLIN, 0};
    char dropped[256];
    return ::poll(&p, 1, 0) > 0 && ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT) <= 0;
  }

  std::vector<int> fds_;
  std::atomic<bool> done_ = false;
  std::atomic<long> opened_ = 0, closed_ = 0;
  std::thread thread_;
};

// The window's requests during a flood: each on a new connection, as WebKit makes them. Gives
// how many were answered 200 with the expected body.
int window_requests(int port, int count, const std::string& target = "/", const std::string& body = "shell /") {
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    auto answer = test_support::http_get(target, port);
    answered += answer.status == 200 && answer.body == body;
    if (answer.body != body) ADD_FAILURE() << answer.status << " " << answer.body;
  }
  return answered;
}

// A server in a child process that the test can limit; killed with the value.
class ServerChild {
 public:
  explicit ServerChild(const std::function<void()>& before_serving) {
    auto created = Server::create("127.0.0.1", 0);
    EXPECT_TRUE(created);
    port_ = (*created)->port();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      before_serving();
      (*created)->serve(answer_or_run);
      _exit(0);
    }
  }
  ~ServerChild() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(HttpFlood, IdleConnectionsTakeNoThreadAndTheWindowIsStillAnswered) {
  auto created = Server::create("127.0.0.1", 0);
  ASSERT_TRUE(created);
  Server& server = **created;
  std::thread serving([&] { server.serve(answer_or_run); });
  ASSERT_TRUE(test_support::wait_for_listen(server.port()));
  int before = threads_of(getpid());
  {
    // Four times the cap on open connections: each new one closes the longest waiting.
    IdleFlood flood(server.port(), 4 * limits::MAX_CONNECTIONS);
    ASSERT_TRUE(test_support::wait_until([&] { return flood.opened() >= 4 * limits::MAX_CONNECTIONS; }, 60s));
    EXPECT_EQ(window_requests(server.port(), 20), 20);
    ASSERT_TRUE(test_support::wait_until([&] { return flood.closed() > 0; }, 60s));
    // The flood's own thread, and a worker or two for the window: not one per connection.
    EXPECT_LE(threads_of(getpid()), before + 4);
    EXPECT_EQ(window_requests(server.port(), 20), 20);
  }
  server.stop();
  serving.join();
}

TEST(HttpFlood, WhenDescriptorsRunShortTheLongestWaitingConnectionMakesRoom) {
  // Far fewer descriptors than the flood has connections, and than the cap on connections.
  ServerChild child([] {
    rlimit few{200, 200};
    setrlimit(RLIMIT_NOFILE, &few);
  });
  ASSERT_TRUE(test_support::wait_for_listen(child.port()));
  IdleFlood flood(child.port(), 600);
  ASSERT_TRUE(test_support::wait_until([&] { return flood.opened() >= 600 && flood.closed() >= 100; }, 60s));
  EXPECT_EQ(window_requests(child.port(), 20), 20);
  EXPECT_EQ(window_requests(child.port(), 5, "/run", "from a child"), 5);
  EXPECT_TRUE(child.running());
}

// Under a per-user process limit that leaves little room, with a flood of idle connections and
// routes that start children running all along, the process keeps room for threads of its own
// (a thread made every few milliseconds stands for GLib's and WebKit's, which abort the program
// when they cannot be made) and the window is answered.
TEST(HttpFlood, UnderAProcessLimitAFloodLeavesTheProgramItsThreads) {
  auto created = Server::create("127.0.0.1", 0);
  ASSERT_TRUE(created);
  int port = (*created)->port();
  constexpr rlim_t TASKS = 40;
  test_support::LimitedUser child(TASKS, [&] {
    std::thread([] {
      while (true) {
        try {
          std::thread([] {}).join();
        } catch (const std::system_error&) {
          _exit(7);  // what GLib does when it cannot make a thread
        }
        std::this_thread::sleep_for(5ms);
      }
    }).detach();
    (*created)->serve(answer_or_run);
  });
  if (child.unavailable()) GTEST_SKIP() << *child.unavailable();
  created->reset();
  ASSERT_TRUE(test_support::wait_for_listen(port));

  IdleFlood flood(port, 2000);
  std::atomic<bool> done = false;
  std::atomic<int> runs = 0, run_failures = 0;
  std::vector<std::thread> routes;
  for (int i = 0; i < 4; ++i) {
    routes.emplace_back([&] {
      while (!done) {
        bool ok = test_support::http_get("/run", port).body == "from a child";
        ++(ok ? runs : run_failures);
      }
    });
  }
  ASSERT_TRUE(test_support::wait_until([&] { return flood.opened() >= 2000 && runs >= 20; }, 120s));
  EXPECT_EQ(window_requests(port, 20), 20);
  int threads = threads_of(child.pid());
  done = true;
  for (auto& route : routes) route.join();
  EXPECT_TRUE(child.running()) << "the server process ended";
  EXPECT_LE(threads, static_cast<int>(TASKS - limits::TASKS_KEPT_FOR_THE_PROGRAM) + 2);
  EXPECT_EQ(run_failures, 0);
}

}  // namespace
