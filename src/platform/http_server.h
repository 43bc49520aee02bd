// The embedded blocking HTTP/1.1 server: requests in, one response out per request.
// Every connection gets a thread of its own with no upper bound, so a long event stream
// never holds up other requests.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;               // "GET", "POST", ... exactly as sent
  std::string target;               // the raw request target, path and query, never decoded
  std::optional<std::string> peer;  // the client's IP address as text, when known
  std::vector<Header> headers;
  std::string body;                 // the request body, read to its end

  // The first header of that name (compared without regard to case), when present.
  std::optional<std::string> header(std::string_view name) const;
};

// A body copied to the client from a descriptor until it ends; the server closes the descriptor
// when the copy is done or the client has gone away.
struct StreamBody {
  int fd = -1;
};

struct Response {
  uint16_t status = 200;
  std::vector<Header> headers;
  std::variant<std::monostate, std::string, StreamBody> body;
};

using Handler = std::function<Response(const Request&)>;

class Server {
 public:
  // Binds and listens; the error text says why that failed (the port is taken, say).
  static std::expected<std::unique_ptr<Server>, std::string> create(const std::string& host, int port);
  ~Server();

  int port() const;
  // Takes requests until stop(); each response is the handler's answer to its request.
  void serve(Handler handler);
  // Ends serve(): no new connections are taken; open ones finish their current response.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
