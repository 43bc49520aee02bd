// A small raw HTTP/1.1 client for tests: the target goes on the wire exactly as given.
#pragma once

#include <functional>
#include <optional>
#include <string>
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
};

HttpResult http(const HttpCall& call);
HttpResult http_get(const std::string& target, int port = 4272);
HttpResult http_post(const std::string& target, const std::string& body, int port = 4272);

// Reads a streamed (chunked) answer, handing each decoded chunk to `on_chunk` as it arrives;
// stops when it returns false or the stream ends. Gives the status.
int http_stream(const HttpCall& call, const std::function<bool(const std::string&)>& on_chunk);

// Tries to connect until the port answers (about 10 s at most).
bool wait_for_listen(int port, const std::string& host = "127.0.0.1");

}  // namespace test_support
