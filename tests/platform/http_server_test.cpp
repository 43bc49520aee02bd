#include "platform/http_server.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "support/http_client.h"

namespace {

using namespace platform::http;
using test_support::HttpCall;

// A server on a free loopback port, serving until the value goes away.
class RunningServer {
 public:
  explicit RunningServer(Handler handler) {
    auto created = Server::create("127.0.0.1", 0);
    EXPECT_TRUE(created) << created.error();
    server_ = std::move(*created);
    thread_ = std::thread([this, handler] { server_->serve(handler); });
    test_support::wait_for_listen(port());
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST(HttpServer, HandsOverMethodRawTargetPeerHeadersAndBody) {
  Request seen;
  RunningServer server([&](const Request& request) {
    seen = request;
    return Response{201, {{"Content-Type", "application/json"}, {"X-One", "1"}}, std::string("{}")};
  });
  auto answer = test_support::http(HttpCall{.method = "POST",
                                            .target = "/a/../b%20c?x=1&y",
                                            .body = "payload",
                                            .headers = {{"Origin", "http://example.test"}},
                                            .port = server.port()});
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "{}");
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.count("Content-Type"), 1);
  EXPECT_EQ(answer.header("X-One"), "1");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a/../b%20c?x=1&y");
  EXPECT_EQ(seen.peer, "127.0.0.1");
  EXPECT_EQ(seen.header("origin"), "http://example.test");
  EXPECT_EQ(seen.body, "payload");
}

TEST(HttpServer, PassesEveryStandardMethodToTheHandler) {
  RunningServer server([](const Request& request) {
    return Response{200, {}, request.method == "HEAD" ? std::string() : request.method};
  });
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "CONNECT", "TRACE"}) {
    auto answer = test_support::http(HttpCall{.method = method, .target = "/x", .port = server.port()});
    EXPECT_EQ(answer.status, 200) << method;
    EXPECT_EQ(answer.body, method);
  }
  EXPECT_EQ(test_support::http(HttpCall{.method = "HEAD", .target = "/x", .port = server.port()}).status, 200);
}

TEST(HttpServer, StreamsFramesAsTheyAreWrittenWhileOtherRequestsGoOn) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  RunningServer server([&](const Request& request) {
    if (request.target == "/stream") {
      return Response{200, {{"Content-Type", "text/event-stream; charset=utf-8"}}, StreamBody{fds[0]}};
    }
    return Response{200, {}, std::string("quick")};
  });
  std::vector<std::string> received;
  std::thread reader([&] {
    test_support::http_stream(HttpCall{.target = "/stream", .port = server.port()}, [&](const std::string& chunk) {
      received.push_back(chunk);
      return true;
    });
  });
  ASSERT_EQ(write(fds[1], "data: 1\n\n", 9), 9);
  // The first frame arrives while the stream is still open, and another request is answered.
  for (int i = 0; i < 200 && received.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "data: 1\n\n");
  EXPECT_EQ(test_support::http_get("/other", server.port()).body, "quick");
  ASSERT_EQ(write(fds[1], "data: 2\n\n", 9), 9);
  close(fds[1]);
  reader.join();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], "data: 2\n\n");
}

TEST(HttpServer, StreamsStayUncompressedForClientsThatAcceptCompression) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  RunningServer server([&](const Request&) {
    return Response{200, {{"Content-Type", "text/event-stream; charset=utf-8"}}, StreamBody{fds[0]}};
  });
  std::vector<std::string> received;
  std::thread reader([&] {
    test_support::http_stream(HttpCall{.target = "/stream", .headers = {{"Accept-Encoding", "gzip, deflate, br"}},
                                       .port = server.port()},
                              [&](const std::string& chunk) {
                                received.push_back(chunk);
                                return true;
                              });
  });
  ASSERT_EQ(write(fds[1], "data: 1\n\n", 9), 9);
  for (int i = 0; i < 200 && received.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(received.size(), 1u) << "the first frame was held back";
  EXPECT_EQ(received[0], "data: 1\n\n");
  close(fds[1]);
  reader.join();
  EXPECT_EQ(received.size(), 1u);
}

TEST(HttpServer, CreateReportsAPortInUse) {
  auto first = Server::create("127.0.0.1", 0);
  ASSERT_TRUE(first);
  auto second = Server::create("127.0.0.1", (*first)->port());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find(std::to_string((*first)->port())), std::string::npos);
}

}  // namespace

namespace {

TEST(HttpServer, AServerThatNeverServedFreesItsPort) {
  int port = 0;
  {
    auto first = platform::http::Server::create("127.0.0.1", 0);
    ASSERT_TRUE(first);
    port = (*first)->port();
  }
  auto again = platform::http::Server::create("127.0.0.1", port);
  EXPECT_TRUE(again) << again.error();
}

}  // namespace
