#include "support/proxy_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {
namespace {

// The request line: the bytes up to the first line break. A client on a loaded machine may take
// a while between connecting and writing, so it gets a few seconds.
std::string first_line(int fd) {
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string line;
  char c = 0;
  while (line.size() < 4096 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

ProxyStandIn::ProxyStandIn() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("proxy stand-in: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  accepting_ = std::thread([this] { accept_loop(); });
}

ProxyStandIn::~ProxyStandIn() {
  stopping_ = true;
  accepting_.join();
  ::close(listener_);
}

std::string ProxyStandIn::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ProxyStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void ProxyStandIn::clear() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

void ProxyStandIn::accept_loop() {
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string line = first_line(fd);
    ::close(fd);
    // A connection that asked for nothing fetched nothing: one a killed client left in the
    // queue is accepted after the client is gone and reads as empty.
    if (line.empty()) continue;
    std::lock_guard lock(mutex_);
    seen_.push_back(line);
  }
}

}  // namespace test_support
