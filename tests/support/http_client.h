// A small raw HTTP/1.1 client for tests: the target goes on the wire exactly as given.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct HttpResult {
  int status = 0;  // 0 when no answer came
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // chunked bodies are decoded
  std::optional<std::string> header(const std::string& name) const;
  int count(const std::string& name) const;  // how many headers of that name
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  // Sent as they are; "Host: 127.0.0.1:<port>" is added unless a Host is given here.
  std::vector<std::pair<std::string, std::string>> headers;
  int port = 4272;
  std::string host = "127.0.0.1";
  // Calls to the control server's port show its secret (publish::api_token(), which DesktopApp
  // hands to the programs it starts), unless the headers carry X-Sorvanel-Token or this is false.
  bool with_token = true;
};

HttpResult http(const HttpCall& call);
HttpResult http_get(const std::string& target, int port = 4272);
HttpResult http_post(const std::string& target, const std::string& body, int port = 4272);

// Reads a streamed (chunked) answer, handing each decoded chunk to `on_chunk` as it arrives;
// stops when it returns false or the stream ends. Gives the status.
int http_stream(const HttpCall& call, const std::function<bool(const std::string&)>& on_chunk);

// A connection on which a test writes exact bytes and reads the answers one by one.
class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& host = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Writes the bytes as they are; false when the connection refused them.
  bool send(std::string_view bytes);
  // Reads the next answer: its head, and its body unless `head_only` (an answer to HEAD, or
  // an interim 100). None when the connection ended or nothing came for `timeout`.
  std::optional<HttpResult> answer(bool head_only = false, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the server closes the connection, dropping what it sends; false when it is
  // still open after `timeout`.
  bool closed_within(std::chrono::milliseconds timeout);
  // How many bytes closed_within() has read and dropped.
  size_t received() const { return received_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  size_t received_ = 0;
};

// Tries to connect until the port answers (about 10 s at most).
bool wait_for_listen(int port, const std::string& host = "127.0.0.1");

}  // namespace test_support
