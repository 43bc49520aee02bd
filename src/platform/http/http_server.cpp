#include "platform/http/http_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/http/connection_limits.h"
#include "platform/http/http_connection.h"
#include "platform/http/task_headroom.h"

namespace platform::http {

std::expected<void, BodyError> Request::read_body(size_t limit) {
  if (body_reader) {
    auto reader = std::move(body_reader);
    body_reader = nullptr;  // the body is read once; later calls see it in `body`
    return reader(body, limit);
  }
  if (body.size() > limit) return std::unexpected(BodyError::TooLarge);
  return {};
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return h.value;
    }
  }
  return std::nullopt;
}

FileBody::Descriptor::~Descriptor() { ::close(fd); }

std::optional<FileBody> FileBody::open(const std::filesystem::path& path) {
  // Without waiting: a named pipe opens at once and is then refused as no regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return FileBody(fd, static_cast<uint64_t>(info.st_size));
}

namespace {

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

// accept() failures that last until descriptors or memory are freed; the server waits them
// out instead of spinning.
bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

constexpr std::chrono::milliseconds RESOURCE_RETRY{100};

}  // namespace

struct Server::Impl {
  int listening = -1;
  int port = 0;
  int stop_fd = -1;  // an eventfd, readable from stop() on: every wait of the server ends
  ConnectionLimits limits{{limits::MAX_CONNECTIONS_PER_REMOTE_PEER, limits::MAX_REMOTE_CONNECTIONS,
                           limits::MAX_CONNECTIONS}};
  TaskHeadroom headroom{limits::TASKS_KEPT_FOR_LOOPBACK};
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;  // connection threads running

  ~Impl() {
    if (listening >= 0) ::close(listening);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void start_connection(int fd, Peer peer, ConnectionLimits::Slot slot, const Handler& handler) {
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    {
      std::lock_guard lock(mutex);
      ++active;
    }
    try {
      std::thread([this, fd, address = std::move(peer.address), slot = std::move(slot), handler]() mutable {
        serve_connection(fd, std::move(address), handler, stop_fd);
        { auto released = std::move(slot); }
        connection_ended();
      }).detach();
    } catch (const std::system_error&) {
      refuse_connection(fd);  // no thread to be had (a process limit): this one client is refused
      connection_ended();
    }
  }

  void connection_ended() {
    std::lock_guard lock(mutex);
    if (--active == 0) idle.notify_all();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::expected<std::unique_ptr<Server>, std::string> Server::create(const std::string& host, int port) {
  std::string where = "cannot listen on " + host + ":" + std::to_string(port) + ": ";
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); error != 0) {
    return std::unexpected(where + gai_strerror(error));
  }
  auto impl = std::make_unique<Impl>();
  impl->listening = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // SO_REUSEADDR only: SO_REUSEPORT would let a second program share a port that is taken
  // instead of failing to start.
  int yes = 1;
  bool ok = impl->listening >= 0 && setsockopt(impl->listening, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
            ::bind(impl->listening, found->ai_addr, found->ai_addrlen) == 0 &&
            ::listen(impl->listening, SOMAXCONN) == 0;
  int error = errno;
  freeaddrinfo(found);
  if (!ok) return std::unexpected(where + std::strerror(error));
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(impl->listening, reinterpret_cast<sockaddr*>(&bound), &length);
  impl->port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  impl->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return std::unexpected(where + std::strerror(errno));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->port; }

void Server::serve(Handler handler) {
  Impl& impl = *impl_;
  while (true) {
    pollfd fds[2] = {{impl.listening, POLLIN, 0}, {impl.stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = ::accept4(impl.listening, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (out_of_resources(errno)) {
        pollfd stop{impl.stop_fd, POLLIN, 0};
        ::poll(&stop, 1, static_cast<int>(RESOURCE_RETRY.count()));
      }
      continue;
    }
    Peer peer = describe(address);
    auto slot = impl.limits.admit(peer.address, peer.loopback);
    // Another machine's connection takes a thread only while the reserve stays free for loopback.
    if (slot && !peer.loopback && !impl.headroom.take_one()) slot.reset();
    if (!slot) {
      ::close(fd);
      continue;
    }
    impl.start_connection(fd, std::move(peer), std::move(*slot), handler);
  }
  std::unique_lock lock(impl.mutex);
  impl.idle.wait(lock, [&] { return impl.active == 0; });
}

void Server::stop() {
  uint64_t one = 1;
  // An eventfd refuses the write only when its counter is full, and then it is readable already.
  [[maybe_unused]] auto written = ::write(impl_->stop_fd, &one, sizeof one);
}

}  // namespace platform::http
