#include "platform/http/http_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/http/connection_loop.h"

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

struct Server::Impl {
  int listening = -1;
  int port = 0;
  int stop_fd = -1;  // an eventfd, readable from stop() on: every wait of the server ends

  ~Impl() {
    if (listening >= 0) ::close(listening);
    if (stop_fd >= 0) ::close(stop_fd);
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

void Server::serve(Handler handler) { run_connection_loop(impl_->listening, impl_->stop_fd, handler); }

void Server::stop() {
  uint64_t one = 1;
  // An eventfd refuses the write only when its counter is full, and then it is readable already.
  [[maybe_unused]] auto written = ::write(impl_->stop_fd, &one, sizeof one);
}

}  // namespace platform::http
