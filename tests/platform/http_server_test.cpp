#include "platform/http/http_server.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/http/connection_limits.h"
#include "platform/process.h"
#include "support/desktop.h"
#include "support/http_client.h"
#include "support/limited_user.h"
#include "support/temp_dir.h"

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
  RunningServer server([&](Request& request) {
    EXPECT_TRUE(request.read_body(1024));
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
  for (int i = 0; i < 2000 && received.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  for (int i = 0; i < 2000 && received.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

namespace {

using namespace std::chrono_literals;
using platform::http::BodyError;
using platform::http::FileBody;
using platform::http::Request;
using platform::http::Response;
using test_support::RawConnection;

// Reads the body (up to 64 KiB) and answers what it saw: method, target and body, and in
// X-Body how the reading went.
Response echo(Request& request) {
  auto read = request.read_body(64 * 1024);
  std::string verdict = read                                      ? "whole"
                        : read.error() == BodyError::TooLarge      ? "too large"
                        : read.error() == BodyError::TooManyFields ? "too many fields"
                                                                   : "incomplete";
  return Response{200, {{"X-Body", verdict}}, request.method + " " + request.target + " " + request.body};
}

std::string head(std::string request_line, std::vector<std::string> fields = {}) {
  std::string text = request_line + "\r\nHost: 127.0.0.1\r\n";
  for (const auto& field : fields) text += field + "\r\n";
  return text + "\r\n";
}

std::string chunked(std::string_view body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + std::string(body) + "\r\n0\r\n\r\n";
}

TEST(HttpServer, EverySyntacticallyValidRequestReachesTheHandler) {
  RunningServer server(echo);
  std::string form(20000, 'a');
  form.replace(0, 4, "a=b&");
  std::string multipart = "--XX\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n" +
                          std::string(50000, 'm') + "\r\n--XX--\r\n";
  std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x4c\x4a\x06\x00\xc2\x41\x24\x35\x03\x00\x00\x00", 23);
  struct Case {
    std::string name;
    std::string bytes;
    std::string body;  // the answer's body: what the handler saw
    const char* verdict;
  } cases[] = {
      {"post without a length", head("POST /x HTTP/1.1"), "POST /x ", "whole"},
      {"unknown method", head("BREW /pot HTTP/1.1"), "BREW /pot ", "whole"},
      {"lower-case method", head("get /x HTTP/1.1"), "get /x ", "whole"},
      {"second question mark", head("GET /a?b=1?c=2 HTTP/1.1"), "GET /a?b=1?c=2 ", "whole"},
      {"range", head("GET /file HTTP/1.1", {"Range: bytes=0-3"}), "GET /file ", "whole"},
      {"form body",
       head("POST /f HTTP/1.1", {"Content-Type: application/x-www-form-urlencoded",
                                 "Content-Length: " + std::to_string(form.size())}) + form,
       "POST /f " + form, "whole"},
      {"multipart body",
       head("POST /m HTTP/1.1", {"Content-Type: multipart/form-data; boundary=XX",
                                 "Content-Length: " + std::to_string(multipart.size())}) + multipart,
       "POST /m " + multipart, "whole"},
      {"chunked body", head("POST /c HTTP/1.1", {"Transfer-Encoding: chunked"}) + chunked("hello"), "POST /c hello",
       "whole"},
      {"compressed body stays compressed",
       head("POST /z HTTP/1.1", {"Content-Encoding: gzip", "Content-Length: 23"}) + gzip, "POST /z " + gzip, "whole"},
      {"answer is never compressed", head("GET /t HTTP/1.1", {"Accept-Encoding: gzip, deflate, br"}), "GET /t ",
       "whole"},
      {"HTTP/1.0", "GET /old HTTP/1.0\r\n\r\n", "GET /old ", "whole"},
  };
  for (const auto& c : cases) {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(c.bytes)) << c.name;
    auto answer = connection.answer();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 200) << c.name;
    EXPECT_EQ(answer->body, c.body) << c.name;
    EXPECT_EQ(answer->header("X-Body"), c.verdict) << c.name;
    // Framing and the handler's own headers, nothing else.
    for (const auto& [name, value] : answer->headers) {
      EXPECT_TRUE(name == "X-Body" || name == "Content-Type" || name == "Content-Length" || name == "Connection")
          << c.name << ": " << name;
    }
  }
}

TEST(HttpServer, BadRequestsAndHeadsOverTheLimitsAreRefusedAndClosed) {
  std::atomic<int> handled = 0;
  RunningServer server([&](Request& request) {
    ++handled;
    return echo(request);
  });
  std::vector<std::string> fields_100, fields_101;
  for (int i = 0; i < 99; ++i) fields_100.push_back("X-" + std::to_string(i) + ": v");  // and Host
  fields_101 = fields_100;
  fields_101.push_back("X-a: v");
  fields_101.push_back("X-b: v");
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  } cases[] = {
      {"100 fields", head("GET / HTTP/1.1", fields_100), 200},
      {"101 fields", head("GET / HTTP/1.1", fields_101), 431},
      {"head over 64 KiB", head("GET / HTTP/1.1", {"X-Big: " + std::string(70 * 1024, 'x')}), 431},
      {"line over 64 KiB", head("GET /" + std::string(70 * 1024, 'x') + " HTTP/1.1"), 431},
      {"endless header lines", "GET / HTTP/1.1\r\n" + std::string(200 * 1024, 'h') , 431},
      {"not HTTP", "hello there\r\n\r\n", 400},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"two lengths", head("POST / HTTP/1.1", {"Content-Length: 1", "Content-Length: 2"}) + "ab", 400},
  };
  for (const auto& c : cases) {
    int before = handled;
    RawConnection connection(server.port());
    connection.send(c.bytes);
    auto answer = connection.answer();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    if (c.status == 200) continue;
    EXPECT_EQ(handled, before) << c.name;
    EXPECT_EQ(answer->header("Connection"), "close") << c.name;
    EXPECT_TRUE(connection.closed_within(5s)) << c.name;
  }
}

TEST(HttpServer, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  RunningServer server(echo);
  RawConnection connection(server.port());
  // Three requests in one write: a body, a HEAD (whose answer has a length but no body) and
  // a GET; then one more later on the same connection.
  connection.send(head("POST /one HTTP/1.1", {"Content-Length: 3"}) + "abc" + head("HEAD /two HTTP/1.1") +
                  head("GET /three HTTP/1.1"));
  auto first = connection.answer();
  auto second = connection.answer(/*head_only=*/true);
  auto third = connection.answer();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "POST /one abc");
  EXPECT_EQ(second->header("Content-Length"), std::to_string(std::string("HEAD /two ").size()));
  EXPECT_EQ(third->body, "GET /three ");
  EXPECT_FALSE(third->header("Connection"));
  connection.send(head("GET /four HTTP/1.1"));
  auto fourth = connection.answer();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->body, "GET /four ");
}

TEST(HttpServer, ABodyTheHandlerLeavesIsNeverTakenForTheNextRequest) {
  RunningServer server([](Request& request) { return Response{200, {}, "seen " + request.target}; });
  RawConnection connection(server.port());
  // The body looks like a request of its own; it must not be answered as one.
  std::string smuggled = head("GET /smuggled HTTP/1.1");
  connection.send(head("POST /first HTTP/1.1", {"Content-Length: " + std::to_string(smuggled.size())}) + smuggled);
  auto answer = connection.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "seen /first");
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_TRUE(connection.closed_within(5s));
}

TEST(HttpServer, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  RunningServer server([](Request& request) {
    if (request.target == "/read") return echo(request);
    return Response{404, {}, std::string("no")};
  });
  {
    RawConnection connection(server.port());
    connection.send(head("POST /read HTTP/1.1", {"Content-Length: 5", "Expect: 100-continue"}));
    auto interim = connection.answer(/*head_only=*/true);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    connection.send("hello");
    auto answer = connection.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "POST /read hello");
  }
  {
    // A body nobody reads is not asked for: the final answer comes at once, then the close.
    RawConnection connection(server.port());
    connection.send(head("POST /other HTTP/1.1", {"Content-Length: 5", "Expect: 100-continue"}));
    auto answer = connection.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->header("Connection"), "close");
  }
  {
    // Too large: refused from its length, before the client sends it.
    RawConnection connection(server.port());
    connection.send(head("POST /read HTTP/1.1", {"Content-Length: 1000000000", "Expect: 100-continue"}));
    auto answer = connection.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("X-Body"), "too large");
    EXPECT_EQ(answer->header("Connection"), "close");
  }
}

TEST(HttpServer, BodiesOverTheReadersLimitAreRefused) {
  RunningServer server(echo);
  std::string big(64 * 1024 + 1, 'b');
  struct Case {
    std::string name;
    std::string bytes;
    const char* verdict;
  } cases[] = {
      {"length over the limit, body never sent", head("POST / HTTP/1.1", {"Content-Length: 1000000000"}), "too large"},
      {"chunked over the limit", head("POST / HTTP/1.1", {"Transfer-Encoding: chunked"}) + chunked(big), "too large"},
      {"exactly the limit", head("POST / HTTP/1.1", {"Content-Length: 65536"}) + std::string(65536, 'e'), "whole"},
      {"broken chunks", head("POST / HTTP/1.1", {"Transfer-Encoding: chunked"}) + "zz\r\nab\r\n", "incomplete"},
  };
  for (const auto& c : cases) {
    RawConnection connection(server.port());
    connection.send(c.bytes);
    auto answer = connection.answer();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->header("X-Body"), c.verdict) << c.name;
  }
}

// Chunk extensions and trailer fields are held to the head's limits: with the head they take at
// most 64 KiB, and with the head's fields at most 100 fields.
TEST(HttpServer, ChunkExtensionsAndTrailersCountAgainstTheHeadLimits) {
  RunningServer server(echo);
  const std::string start = head("POST / HTTP/1.1", {"Transfer-Encoding: chunked"});
  auto fields = [](int count, size_t value_size) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "T" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
    return text;
  };
  std::string many_extended_chunks;
  for (int i = 0; i < 80; ++i) many_extended_chunks += "1;e=" + std::string(1000, 'e') + "\r\nx\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    const char* verdict;
  } cases[] = {
      {"small extension and trailers", start + "5;name=value\r\nhello\r\n0;end\r\n" + fields(3, 10) + "\r\n", "whole"},
      {"one extension over 64 KiB", start + "5;e=" + std::string(70 * 1024, 'e') + "\r\nhello\r\n0\r\n\r\n",
       "too large"},
      {"an endless extension", start + "5;e=" + std::string(4 << 20, 'e'), "too large"},
      {"extensions over 64 KiB together", start + many_extended_chunks + "0\r\n\r\n", "too large"},
      {"trailers over 64 KiB", start + "5\r\nhello\r\n0\r\n" + fields(10, 7 * 1024) + "\r\n", "too large"},
      {"endless trailers", start + "5\r\nhello\r\n0\r\n" + fields(200000, 20), "too large"},
      {"98 trailer fields, 100 in all", start + "5\r\nhello\r\n0\r\n" + fields(98, 1) + "\r\n", "whole"},
      {"99 trailer fields, 101 in all", start + "5\r\nhello\r\n0\r\n" + fields(99, 1) + "\r\n", "too many fields"},
  };
  for (const auto& c : cases) {
    RawConnection connection(server.port());
    connection.send(c.bytes);  // the server may stop taking them part way
    auto answer = connection.answer();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->header("X-Body"), c.verdict) << c.name;
    if (std::string(c.verdict) == "whole") EXPECT_EQ(answer->body, "POST / hello") << c.name;
  }
  EXPECT_EQ(test_support::http_get("/after", server.port()).body, "GET /after ");
}

TEST(HttpServer, ABodyThatStopsPartWayIsHandedOverAsFarAsItCame) {
  std::promise<std::string> seen;
  RunningServer server([&](Request& request) {
    auto read = request.read_body(1024);
    seen.set_value(read ? "whole" : request.body);
    return Response{200, {}, std::string()};
  });
  {
    RawConnection connection(server.port());
    connection.send(head("POST / HTTP/1.1", {"Content-Length: 100"}) + "part");
  }  // the client goes away
  auto body = seen.get_future();
  ASSERT_EQ(body.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(body.get(), "part");
}

TEST(HttpServer, FilesAreSentFromDiskWithTheirLength) {
  test_support::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 5'000'000; ++i) content += std::to_string(i) + ",";
  test_support::write_text(dir / "big.bin", content);
  RunningServer server([&](Request& request) {
    if (request.target == "/folder") {
      EXPECT_FALSE(FileBody::open(dir.path()));
      EXPECT_FALSE(FileBody::open(dir / "missing"));
    }
    return Response{200, {{"Content-Type", "application/octet-stream"}}, *FileBody::open(dir / "big.bin")};
  });
  RawConnection connection(server.port());
  connection.send(head("HEAD /file HTTP/1.1") + head("GET /file HTTP/1.1"));
  auto only_head = connection.answer(/*head_only=*/true);
  auto answer = connection.answer();
  ASSERT_TRUE(only_head && answer);
  EXPECT_EQ(only_head->header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(answer->header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(answer->header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(answer->count("Content-Type"), 1);
  EXPECT_TRUE(answer->body == content);
  connection.send(head("GET /folder HTTP/1.1"));
  EXPECT_TRUE(connection.answer());
}

TEST(HttpServer, AnUnfinishedHeadIsCutOffAtItsDeadline) {
  RunningServer server(echo);
  RawConnection dripping(server.port());
  auto started = std::chrono::steady_clock::now();
  dripping.send("GET / HTTP/1.1\r\n");
  bool closed = false;
  // A header line every second keeps the connection busy but never finishes the head.
  for (int i = 0; i < 20 && !closed; ++i) {
    closed = !dripping.send("X-" + std::to_string(i) + ": v\r\n") || dripping.closed_within(1s);
  }
  auto lasted = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(closed);
  EXPECT_GE(lasted, platform::http::limits::HEAD_DEADLINE - 1s);
  EXPECT_LE(lasted, platform::http::limits::HEAD_DEADLINE + 4s);
  // Meanwhile and afterwards others are served.
  EXPECT_EQ(test_support::http_get("/after", server.port()).body, "GET /after ");
}

// Whether this process holds the file open (the server holds a file it sends until it is done
// with the connection).
bool held_open(const std::filesystem::path& file) {
  std::error_code error;
  auto wanted = std::filesystem::canonical(file, error);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error) == wanted) return true;
  }
  return false;
}

TEST(HttpServer, IdleConnectionsAndClientsThatTakeNothingAreDropped) {
  test_support::TempDir dir;
  auto big = dir / "big.bin";
  test_support::write_text(big, std::string(64 << 20, 'f'));
  RunningServer server([&](Request& request) {
    if (request.target == "/small") return Response{200, {}, std::string("small")};
    return Response{200, {}, *FileBody::open(big)};
  });
  auto started = std::chrono::steady_clock::now();
  auto since_start = [&] { return std::chrono::steady_clock::now() - started; };
  RawConnection idle(server.port());
  RawConnection stalled(server.port());  // asks for a large file and reads nothing for a while
  stalled.send(head("GET /big HTTP/1.1"));
  // Neither holds up anyone else.
  EXPECT_EQ(test_support::http_get("/small", server.port()).body, "small");
  using platform::http::limits::IDLE_TIMEOUT;
  using platform::http::limits::WRITE_STALL_TIMEOUT;
  EXPECT_FALSE(idle.closed_within(std::chrono::duration_cast<std::chrono::milliseconds>(IDLE_TIMEOUT - 2s - since_start())));
  EXPECT_TRUE(held_open(big)) << "the stalled client was given up too soon";
  EXPECT_TRUE(idle.closed_within(6s));
  // The server gives the stalled one up (and lets go of the file) once it has taken nothing for
  // the stall time. Only then does the client read again: what the server had sent arrives,
  // then the end, long before the whole file. (Reading earlier would make it a slow client,
  // not a stalled one.)
  auto given_up = [&] { return !held_open(big); };
  ASSERT_TRUE(test_support::wait_until(
      given_up, std::chrono::duration_cast<std::chrono::milliseconds>(WRITE_STALL_TIMEOUT + 20s - since_start())));
  EXPECT_TRUE(stalled.closed_within(20s));
  EXPECT_LT(stalled.received(), size_t{64} << 20);
}

TEST(HttpServer, LoopbackIsNotHeldToTheCapsForOtherPeers) {
  RunningServer server(echo);
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < platform::http::limits::MAX_CONNECTIONS_PER_REMOTE_PEER + 4; ++i) {
    open.push_back(std::make_unique<RawConnection>(server.port()));
  }
  for (auto& connection : open) {
    connection->send(head("GET /x HTTP/1.1"));
    auto answer = connection->answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
}

TEST(ConnectionLimits, CapsPeersOffLoopbackAndAlwaysLeaveRoomForLoopback) {
  platform::http::ConnectionLimits limits({.per_remote_peer = 2, .remote = 3, .total = 5});
  std::vector<platform::http::ConnectionLimits::Slot> held;
  auto admit = [&](const std::string& peer, bool loopback) {
    auto slot = limits.admit(peer, loopback);
    if (slot) held.push_back(std::move(*slot));
    return slot.has_value();
  };
  EXPECT_TRUE(admit("192.168.1.20", false));
  EXPECT_TRUE(admit("192.168.1.20", false));
  EXPECT_FALSE(admit("192.168.1.20", false));  // per peer
  EXPECT_TRUE(admit("192.168.1.21", false));
  EXPECT_FALSE(admit("192.168.1.22", false));  // all other peers together
  EXPECT_TRUE(admit("127.0.0.1", true));
  EXPECT_TRUE(admit("127.0.0.1", true));
  EXPECT_FALSE(admit("127.0.0.1", true));  // in all
  EXPECT_EQ(limits.open_connections(), 5);
  held.erase(held.begin());  // one of 192.168.1.20's ends: its place is free again
  EXPECT_TRUE(admit("192.168.1.22", false));
  EXPECT_FALSE(admit("127.0.0.1", true));
  held.clear();
  EXPECT_EQ(limits.open_connections(), 0);
  EXPECT_TRUE(admit("192.168.1.20", false));
  EXPECT_TRUE(admit("192.168.1.20", false));
  // The real caps leave loopback most of the room.
  using namespace platform::http::limits;
  EXPECT_LT(MAX_CONNECTIONS_PER_REMOTE_PEER, MAX_REMOTE_CONNECTIONS);
  EXPECT_LE(2 * MAX_REMOTE_CONNECTIONS, MAX_CONNECTIONS);
}

// In a child process that may start no more threads, connections are refused with 503 while
// the server lives on; once threads can be made again (SIGUSR1 here), they are served.
void allow_threads(int) {
  rlimit many{64, 64};
  setrlimit(RLIMIT_NPROC, &many);
}

TEST(HttpServer, AConnectionWithoutAThreadIsRefusedAndTheServerGoesOn) {
  auto created = Server::create("127.0.0.1", 0);
  ASSERT_TRUE(created);
  int port = (*created)->port();
  // The limit is in place before the first connection is taken, and the server runs on the
  // child's only thread: not one connection may get a thread of its own before SIGUSR1.
  test_support::LimitedUser child(1, [&] {
    signal(SIGUSR1, allow_threads);
    (*created)->serve(echo);
  });
  if (child.unavailable()) GTEST_SKIP() << *child.unavailable();
  created->reset();  // the child owns the listening socket now
  ASSERT_TRUE(test_support::wait_for_listen(port));
  for (int i = 0; i < 3; ++i) {
    RawConnection refused(port);
    refused.send(head("GET /refused HTTP/1.1"));
    auto answer = refused.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_TRUE(refused.closed_within(5s));
  }
  EXPECT_TRUE(child.running()) << "the server process ended";
  kill(child.pid(), SIGUSR1);
  std::optional<test_support::HttpResult> later;
  // The signal may take a while to reach a busy child; until it has, refusals go on.
  for (int i = 0; i < 200 && !(later && later->status == 200); ++i) {
    std::this_thread::sleep_for(100ms);
    RawConnection next(port);
    next.send(head("GET /later HTTP/1.1"));
    later = next.answer();
  }
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body, "GET /later ");
}

// Addresses of the test's own network namespace that stand for machines on the local network:
// the server sees connections to them as coming from peers that are not on loopback.
bool add_neighbours(const std::vector<std::string>& addresses) {
  for (const auto& address : addresses) {
    auto added = platform::run({.program = "ip", .args = {"addr", "add", address + "/32", "dev", "lo"}});
    if (!added || !added->ok()) return false;
  }
  return true;
}

// Under a per-user process limit, machines on the network take only what the server can spare:
// once their requests hold the threads they may have, more of theirs are refused, while the
// program's own window (loopback) is still served, requests that start children included.
TEST(HttpServer, UnderAProcessLimitOtherMachinesAreRefusedBeforeTheWindow) {
  auto created = Server::create("0.0.0.0", 0);
  ASSERT_TRUE(created);
  int port = (*created)->port();
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  constexpr rlim_t TASKS = 48;
  test_support::LimitedUser child(TASKS, [&] {
    ::close(release[1]);
    (*created)->serve([&](Request& request) {
      if (request.target == "/hold") {
        char byte;
        (void)!::read(release[0], &byte, 1);  // until the test closes its end
        return echo(request);
      }
      if (request.target != "/run") return echo(request);
      // What the shell's routes do: a child fed through standard input.
      auto ran = platform::run({.program = "cat", .inputs = {{0, "from a child"}}});
      return ran ? Response{200, {}, ran->out} : Response{500, {}, ran.error()};
    });
  });
  ::close(release[0]);
  if (child.unavailable()) GTEST_SKIP() << *child.unavailable();
  created->reset();
  const std::vector<std::string> neighbours = {"10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5"};
  if (!add_neighbours(neighbours)) GTEST_SKIP() << "cannot add addresses to the loopback device here";
  ASSERT_TRUE(test_support::wait_for_listen(port));

  // Every connection the caps for other peers allow, each with a request that holds its thread.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const auto& neighbour : neighbours) {
    for (int i = 0; i < platform::http::limits::MAX_CONNECTIONS_PER_REMOTE_PEER; ++i) {
      held.push_back(std::make_unique<RawConnection>(port, neighbour));
      held.back()->send(head("GET /hold HTTP/1.1"));
    }
  }

  // The window's requests, several at once, each starting a child, are all served meanwhile.
  std::vector<std::future<test_support::HttpResult>> window;
  for (int i = 0; i < 8; ++i) {
    window.push_back(std::async(std::launch::async, [port] { return test_support::http_get("/run", port); }));
  }
  for (auto& request : window) {
    auto answer = request.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "from a child");
  }
  ::close(release[1]);
  int served = 0, refused = 0;
  for (auto& connection : held) {
    auto answer = connection->answer();
    ASSERT_TRUE(answer);
    if (answer->status == 200) ++served;
    if (answer->status == 503) ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(served + refused, static_cast<int>(held.size()));
  EXPECT_LE(served, static_cast<int>(TASKS) - platform::http::limits::TASKS_KEPT_FOR_LOOPBACK);
  EXPECT_TRUE(child.running()) << "the server process ended";
}

}  // namespace
