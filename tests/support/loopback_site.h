// A web site on a loopback address for the window tests: fixed pages by path (the query is not
// looked at), every request target recorded, 204 for anything else. Pages report what happens
// to them by requesting "/report?<what>" (percent-encoded); the reports are kept decoded, in
// the order they came.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_server.h"

namespace test_support {

class LoopbackSite {
 public:
  // Serves on `host` (a loopback address) at `port`, 0 for any free one.
  LoopbackSite(const std::string& host, int port, std::map<std::string, platform::http::Response> pages);
  ~LoopbackSite();
  LoopbackSite(const LoopbackSite&) = delete;
  LoopbackSite& operator=(const LoopbackSite&) = delete;

  int port() const;
  // "http://<host>:<port>"
  std::string base() const;
  // How often `target` (raw, with its query) was requested.
  int count(const std::string& target);
  bool wait_count(const std::string& target, int at_least, std::chrono::seconds limit = std::chrono::seconds(15));
  // The reports so far; waits up to `limit` for at least `count` of them.
  std::vector<std::string> reports(std::size_t count = 0, std::chrono::seconds limit = std::chrono::seconds(20));

  static platform::http::Response html(const std::string& body);

 private:
  platform::http::Response answer(const platform::http::Request& request);

  std::string host_;
  std::map<std::string, platform::http::Response> pages_;
  std::unique_ptr<platform::http::Server> server_;
  std::thread serving_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::string> reports_;
};

}  // namespace test_support
