/*
 * Serves prepared device-login answers over HTTP on a loopback port and records what was asked.
 * The constructor points SORVANEL_ACCOUNT_URL at the server and the destructor restores the old
 * value, so the object must exist before the code under test reads the variable. Requests are
 * answered on the server's thread while the test sets answers and reads the record, with one mutex
 * guarding what they share.
 */
#include "support/fake_account_service.h"

#include <cstdlib>
#include <stdexcept>

namespace test_support {

FakeAccountService::FakeAccountService(std::string base_suffix) {
  // Port 0 lets the system choose a free port, which is read back for the URL.
  auto server = platform::http::Server::create("127.0.0.1", 0);
  if (!server) throw std::runtime_error("fake account service: " + server.error());
  server_ = std::move(*server);
  url_ = "http://127.0.0.1:" + std::to_string(server_->port()) + base_suffix;
  thread_ = std::thread([this] { server_->serve([this](auto& request) { return answer(request); }); });
  const char* old = std::getenv("SORVANEL_ACCOUNT_URL");
  had_url_ = old != nullptr;
  old_url_ = old ? old : "";
  setenv("SORVANEL_ACCOUNT_URL", url_.c_str(), 1);
}

FakeAccountService::~FakeAccountService() {
  if (had_url_) {
    setenv("SORVANEL_ACCOUNT_URL", old_url_.c_str(), 1);
  } else {
    unsetenv("SORVANEL_ACCOUNT_URL");
  }
  // serve() must be told to return first, or the join would wait forever.
  server_->stop();
  thread_.join();
}

void FakeAccountService::set_device_answer(std::string body, uint16_t status) {
  std::lock_guard lock(mutex_);
  device_answer_ = std::move(body);
  device_status_ = status;
}

void FakeAccountService::set_token_answers(std::vector<std::string> bodies) {
  std::lock_guard lock(mutex_);
  token_answers_ = std::move(bodies);
  polls_ = 0;
}

void FakeAccountService::set_stall(std::chrono::milliseconds stall) {
  std::lock_guard lock(mutex_);
  stall_ = stall;
}

std::vector<FakeAccountService::Seen> FakeAccountService::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

int FakeAccountService::count(const std::string& target) const {
  int n = 0;
  // requests() takes the mutex and returns a copy, so it must not be held here.
  for (const auto& seen : requests()) n += seen.target == target;
  return n;
}

platform::http::Response FakeAccountService::answer(platform::http::Request& request) {
  request.read_body(SIZE_MAX);
  std::string body;
  std::chrono::milliseconds stall;
  uint16_t status = 0;
  {
    // The lock ends before the stall is slept, so a slow answer does not block the test's setters.
    std::lock_guard lock(mutex_);
    seen_.push_back({request.target, request.body});
    stall = stall_;
    if (request.target.ends_with("/device/code")) {
      body = device_answer_;
      status = device_status_;
    } else if (request.target.ends_with("/device/token") && !token_answers_.empty()) {
      // The last answer repeats: with two bodies, polls get the first, the second, then the second
      // again.
      body = token_answers_[std::min(polls_, token_answers_.size() - 1)];
      ++polls_;
    }
  }
  if (stall.count() > 0) std::this_thread::sleep_for(stall);
  // 400 for the pending answers as real services do.
  if (status == 0) status = body.find("\"error\"") != std::string::npos ? 400 : 200;
  return platform::http::Response{status, {{"Content-Type", "application/json"}}, body};
}

}  // namespace test_support
