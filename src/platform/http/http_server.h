// The embedded HTTP/1.1 server: requests in, one response out per request.
//
// One thread (the caller of serve()) holds every connection while it waits for a request head,
// so an idle, slow or refused connection costs no thread; each whole head is handed to a worker
// thread, which calls the handler and sends the answer (blocking, within the limits below), so
// a long event stream never holds up other requests. A connection carries its requests one
// after the other (keep-alive). The server answers nothing itself but requests it cannot parse
// (400), heads over its limits (431) and requests no thread can be had for (503): every
// syntactically valid request, whatever its method, target or headers, goes to the handler,
// and the handler decides whether and how much of the body to read. The server adds only
// framing headers to an answer (Content-Length, or Transfer-Encoding: chunked for a streamed
// body, and Connection: close when it closes the connection afterwards): no compression, no
// ranges, no Keep-Alive, no Date. A request body is handed over as the bytes that came, never
// inflated.
//
// Limits, so that a flood from the network cannot take the desktop down (see limits below):
// - request line and headers: at most 64 KiB and 100 header fields; beyond that 431 and the
//   connection is closed;
// - a request head must be complete 10 s after its first byte; a connection that sends nothing
//   for 30 s between requests is closed;
// - a body is read only when the handler asks, up to the handler's limit; it must keep coming
//   (no 30 s gap) and be complete within 300 s; the chunk extensions and trailer fields of a
//   chunked body count against the head's limits;
// - a client that takes no bytes of an answer for 30 s is dropped (a streamed body that is
//   merely quiet is not: the wait is for the client, not for the stream);
// - at most 16 open connections per peer that is not on loopback and 128 for all such peers
//   together; connections over these caps are closed at once. At most 512 in all: a new
//   loopback connection over that cap, or one that finds the process short of descriptors,
//   closes the connection that has waited longest for a request head, so the program's own
//   window always gets in;
// - worker threads are made as requests need them and end when idle. Under a per-user process
//   limit, a new one must leave 16 threads or processes to the rest of the program (GLib,
//   WebKit, children), and for a request from another machine 32 (the rest is kept for
//   loopback); a request from loopback that finds no thread waits for a busy one, others are
//   answered 503 and closed, and the server goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::http {

namespace limits {
inline constexpr size_t MAX_HEAD_BYTES = 64 * 1024;
inline constexpr size_t MAX_HEADER_FIELDS = 100;
inline constexpr std::chrono::seconds HEAD_DEADLINE{10};
inline constexpr std::chrono::seconds IDLE_TIMEOUT{30};
inline constexpr std::chrono::seconds BODY_STALL_TIMEOUT{30};
inline constexpr std::chrono::seconds BODY_DEADLINE{300};
inline constexpr std::chrono::seconds WRITE_STALL_TIMEOUT{30};
// After an answer whose request body was not read, the connection is closed; what the client
// still sends meanwhile is read and dropped for this long, so that the answer is not lost to
// a reset.
inline constexpr std::chrono::seconds LINGER_TIME{2};
inline constexpr int MAX_CONNECTIONS_PER_REMOTE_PEER = 16;
inline constexpr int MAX_REMOTE_CONNECTIONS = 128;
inline constexpr int MAX_CONNECTIONS = 512;
inline constexpr long TASKS_KEPT_FOR_LOOPBACK = 32;
inline constexpr long TASKS_KEPT_FOR_THE_PROGRAM = 16;
}  // namespace limits

struct Header {
  std::string name;
  std::string value;
};

enum class BodyError {
  TooLarge,       // the body is longer than the reader's limit, or its chunk extensions and
                  // trailer section take more than the head left of its 64 KiB (nothing more is read)
  TooManyFields,  // the trailer fields bring the header fields past their limit of 100
  Incomplete,     // the client stopped, went away, missed a deadline or broke the framing
};

struct Request {
  std::string method;               // "GET", "POST", ... exactly as sent
  std::string target;               // the raw request target, path and query, never decoded
  std::optional<std::string> peer;  // the client's IP address as text, when known
  std::vector<Header> headers;
  std::string body;                 // the request body, once read_body() has read it

  // Fills `body` with the request body, read to its end, at most `limit` bytes. TooLarge when
  // the body is longer (told from Content-Length before any of it is read, where there is
  // one); Incomplete when it did not arrive whole, with what did arrive in `body`. A request
  // made by hand (a test) already holds its body; only the limit is checked then.
  std::expected<void, BodyError> read_body(size_t limit);

  // The first header of that name (compared without regard to case), when present.
  std::optional<std::string> header(std::string_view name) const;

  // Set by the server: reads the body from the connection (appending to the string).
  std::function<std::expected<void, BodyError>(std::string&, size_t)> body_reader;
};

// A body copied to the client from a descriptor until it ends; the server closes the descriptor
// when the copy is done or the client has gone away.
struct StreamBody {
  int fd = -1;
};

// A file sent from disk in pieces, with its length known up front. The descriptor is closed
// when the last copy of the value goes away.
class FileBody {
 public:
  // The regular file at that path, opened for reading; none when it cannot be (missing, a
  // folder, no permission).
  static std::optional<FileBody> open(const std::filesystem::path& path);
  // Takes over a descriptor of a regular file open for reading, `size` bytes long.
  static FileBody adopt(int fd, uint64_t size) { return FileBody(fd, size); }
  int fd() const { return file_->fd; }
  uint64_t size() const { return size_; }

 private:
  struct Descriptor {
    int fd;
    ~Descriptor();
  };
  FileBody(int fd, uint64_t size) : file_(std::make_shared<Descriptor>(fd)), size_(size) {}
  std::shared_ptr<Descriptor> file_;
  uint64_t size_ = 0;
};

struct Response {
  uint16_t status = 200;
  std::vector<Header> headers;
  std::variant<std::monostate, std::string, StreamBody, FileBody> body;
};

using Handler = std::function<Response(Request&)>;

class Server {
 public:
  // Binds and listens; the error text says why that failed (the port is taken, say).
  static std::expected<std::unique_ptr<Server>, std::string> create(const std::string& host, int port);
  ~Server();

  int port() const;
  // Takes connections until stop(); each response is the handler's answer to its request,
  // called on a worker thread (several at once). Returns when stopped and every connection has
  // ended.
  void serve(Handler handler);
  // Ends serve(): no new connections are taken; open ones finish their current response.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
