// One client connection of the HTTP server. The readiness loop reads its request heads without
// waiting (take_input); a worker thread then answers each whole head (serve) and gives the
// connection back to the loop for the next one.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/http/connection_limits.h"
#include "platform/http/http_server.h"

namespace platform::http {

class Connection {
 public:
  // Takes over the connected socket (non-blocking); it is closed with the value. `peer` is the
  // client's address as text; `stop_fd` becomes readable when the server stops.
  Connection(int fd, std::string peer, bool loopback, ConnectionLimits::Slot slot, int stop_fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  bool loopback() const { return loopback_; }
  // Bytes of the next request have come (and are held here).
  bool head_started() const { return !input_.empty(); }

  enum class Head {
    Incomplete,  // more bytes are needed
    Complete,    // a whole head that is within the limits: serve() answers it
    Refused,     // bad or over the limits: answered 400 or 431, to be closed (lingering)
    Closed,      // the client closed the connection or it broke
  };
  // Reads what the socket holds without waiting (through `scratch`) and parses it.
  Head take_input(std::span<char> scratch);
  // Parses what is held already (bytes that came after the last request).
  Head parse_held();

  enum class After {
    KeepAlive,  // ready for the next request
    Linger,     // to be closed once what the client still sends has been dropped for a moment
    Close,
  };
  // Hands the whole head's request to the handler and sends its answer (on a worker thread:
  // this waits, within the limits, for the body and for the client to take the answer).
  After serve(const Handler& handler);

  // Answers `status` with nothing more and Connection: close, without waiting (best effort).
  void refuse(uint16_t status);
  // Reads and drops what the client sends, without waiting; false once it closed.
  bool drop_input(std::span<char> scratch);

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  size_t field_count() const;
  size_t trailer_bytes() const;
  Request make_request();
  bool expects_continue() const;
  std::expected<void, BodyError> read_body(std::string& into, size_t limit);
  After answer(Response response);
  bool send_body(std::string head, std::variant<std::monostate, std::string, StreamBody, FileBody>& body,
                 bool head_only, bool chunked);
  bool copy_stream(int stream, bool chunked);
  bool wait_for_stream(int stream) const;

  const int fd_;
  const std::string peer_;
  const bool loopback_;
  ConnectionLimits::Slot slot_;
  const int stop_fd_;
  std::string input_;  // bytes read from the client and not yet parsed
  std::optional<Parser> parser_;
  size_t head_bytes_ = 0;    // bytes of this request's head
  size_t head_fields_ = 0;   // fields of this request's head
  size_t framing_left_ = 0;  // bytes that chunk extensions and trailers may still take
  std::function<void(std::uint64_t, boost::beast::string_view, boost::system::error_code&)> count_extensions_;
  bool body_read_ = false;    // the handler asked for this request's body
  bool body_failed_ = false;  // ... and it did not arrive whole
};

}  // namespace platform::http
