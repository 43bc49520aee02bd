/*
 * Runs an HTTP server on its own thread and keeps a log of what it was asked. The constructor
 * starts the thread, whose handler is answer(); the query methods run on the test's thread and
 * read the same two lists, so both sides take mutex_. Waiting is polling: a condition is retried
 * until it holds or the limit passes.
 */
#include "support/loopback_site.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/desktop.h"

namespace test_support {
namespace {

// A '%' without two characters after it is copied as it stands; '+' is not turned into a blank.
// "a%20b" gives "a b".
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

LoopbackSite::LoopbackSite(const std::string& host, int port, std::map<std::string, platform::http::Response> pages)
    : host_(host), pages_(std::move(pages)) {
  auto made = platform::http::Server::create(host, port);
  if (!made) {
    // The test is marked failed but goes on: server_ stays null, port() gives 0 and no thread
    // starts.
    ADD_FAILURE() << made.error();
    return;
  }
  server_ = std::move(*made);
  serving_ = std::thread([this] { server_->serve([this](const platform::http::Request& r) { return answer(r); }); });
}

LoopbackSite::~LoopbackSite() {
  // stop() comes first so that serve() can return and the join can end. The thread uses mutex_ and
  // the lists, which are destroyed before serving_, so it has to be finished here.
  if (server_) server_->stop();
  if (serving_.joinable()) serving_.join();
}

int LoopbackSite::port() const { return server_ ? server_->port() : 0; }

std::string LoopbackSite::base() const { return "http://" + host_ + ":" + std::to_string(port()); }

int LoopbackSite::count(const std::string& target) {
  std::lock_guard lock(mutex_);
  return int(std::ranges::count(targets_, target));
}

bool LoopbackSite::wait_count(const std::string& target, int at_least, std::chrono::seconds limit) {
  // The lock is taken inside count() on each try, not around the wait, which would keep answer()
  // from recording.
  return wait_until([&] { return count(target) >= at_least; }, limit);
}

std::vector<std::string> LoopbackSite::reports(std::size_t count, std::chrono::seconds limit) {
  wait_until([&] {
    std::lock_guard lock(mutex_);
    return reports_.size() >= count;
  }, limit);
  // Locked anew after the wait; the list only grows, so a count reached above still holds. On a
  // timeout the shorter list is returned.
  std::lock_guard lock(mutex_);
  return reports_;
}

platform::http::Response LoopbackSite::html(const std::string& body) {
  return {200, {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}}, body};
}

platform::http::Response LoopbackSite::answer(const platform::http::Request& request) {
  std::lock_guard lock(mutex_);
  targets_.push_back(request.target);
  if (request.target.starts_with("/report?")) {
    // 8 is the length of "/report?".
    reports_.push_back(percent_decoded(request.target.substr(8)));
    // Pages of other origins (the embedded ones) report too.
    return {204, {{"Access-Control-Allow-Origin", "*"}}, {}};
  }
  // Without a '?', find gives npos and substr keeps the whole target.
  auto page = pages_.find(request.target.substr(0, request.target.find('?')));
  if (page != pages_.end()) return page->second;
  return {204, {}, {}};
}

}  // namespace test_support
