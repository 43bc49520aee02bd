// A stand-in for the maker's account service on 127.0.0.1 (a free port): it answers the
// device-code protocol from a script and records every request. While it lives,
// SORVANEL_ACCOUNT_URL points at it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_server.h"

namespace test_support {

class FakeAccountService {
 public:
  struct Seen {
    std::string target;
    std::string body;
  };

  // `base_suffix` is appended to the address put into SORVANEL_ACCOUNT_URL (say "/").
  explicit FakeAccountService(std::string base_suffix = "");
  ~FakeAccountService();

  // The body answered to /device/code, with this status (0: 400 for an error document, else 200).
  void set_device_answer(std::string body, uint16_t status = 0);
  // The bodies answered to /device/token, one per poll; the last one repeats.
  void set_token_answers(std::vector<std::string> bodies);
  // Every answer waits this long first (a stalled service).
  void set_stall(std::chrono::milliseconds stall);

  std::vector<Seen> requests() const;
  int count(const std::string& target) const;
  std::string url() const { return url_; }

 private:
  platform::http::Response answer(platform::http::Request& request);

  mutable std::mutex mutex_;
  std::string device_answer_;
  uint16_t device_status_ = 0;
  std::vector<std::string> token_answers_;
  size_t polls_ = 0;
  std::chrono::milliseconds stall_{0};
  std::vector<Seen> seen_;
  std::unique_ptr<platform::http::Server> server_;
  std::thread thread_;
  std::string url_;
  std::string old_url_;
  bool had_url_ = false;
};

}  // namespace test_support
