// A loopback stand-in for a web proxy. A child whose proxy variables point here sends it every
// request meant for an outside site; the stand-in records the first line of each ("CONNECT
// host:443 HTTP/1.1" for https, "GET http://host/path HTTP/1.1" for plain http) and closes the
// connection unanswered, as an unreachable site would. A connection that sends no line within
// a few seconds is not recorded.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class ProxyStandIn {
 public:
  ProxyStandIn();
  ~ProxyStandIn();
  ProxyStandIn(const ProxyStandIn&) = delete;
  ProxyStandIn& operator=(const ProxyStandIn&) = delete;

  // "http://127.0.0.1:<port>", the value for HTTPS_PROXY and the like.
  std::string url() const;
  std::vector<std::string> requests() const;
  void clear();

 private:
  void accept_loop();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::thread accepting_;
};

}  // namespace test_support
