// Something listening on a port of 127.0.0.1, as a started engine, kernel or control server
// would be; it accepts nothing. Closed with the value.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

struct PortListener {
  explicit PortListener(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 16) == 0;
  }
  ~PortListener() { close(fd); }
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;
  int fd = -1;
  bool listening = false;
};

}  // namespace test_support
