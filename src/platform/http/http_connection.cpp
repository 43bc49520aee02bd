// Boost.Beast serves here only as a strict incremental HTTP/1.1 parser: every byte is read by
// this file (or by the readiness loop, through it) and handed to the parser; every policy (what
// is answered, what is read, how long anything may take) is ours.
#include "platform/http/http_connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <functional>
#include <limits>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/http/socket_io.h"

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;
using std::chrono::milliseconds;

constexpr size_t READ_PIECE = 64 * 1024;
// A chunk line's size and line ends, which are not counted with its extensions.
constexpr size_t CHUNK_LINE = 32;
constexpr milliseconds WRITE_STALL = limits::WRITE_STALL_TIMEOUT;

std::string status_line(uint16_t status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason.starts_with("<")) reason = "Unknown";  // a code Beast does not know
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

bool has_no_body(uint16_t status) { return status < 200 || status == 204 || status == 304; }

// Makes room in `into` for `more` bytes, `limit` at most in all. Capacities step through
// limit/2^k, so the copy a growth makes never holds more than the limit together with the old
// buffer, and the last growth stops at the limit instead of doubling past it.
void make_room(std::string& into, size_t more, size_t limit) {
  size_t needed = into.size() + more;
  if (needed <= into.capacity()) return;
  size_t room = limit;
  while (room / 2 >= needed) room /= 2;
  into.reserve(room);
}

std::string to_hex(size_t n) {
  char text[32];
  int length = std::snprintf(text, sizeof text, "%zx", n);
  return std::string(text, static_cast<size_t>(length));
}

}  // namespace

Connection::Connection(int fd, std::string peer, bool loopback, ConnectionLimits::Slot slot, int stop_fd)
    : fd_(fd), peer_(std::move(peer)), loopback_(loopback), slot_(std::move(slot)), stop_fd_(stop_fd) {
  count_extensions_ = [this](std::uint64_t, boost::beast::string_view extensions, boost::system::error_code& ec) {
    if (extensions.size() > framing_left_) ec = bhttp::error::header_limit;
    framing_left_ -= std::min(extensions.size(), framing_left_);
  };
}

Connection::~Connection() { ::close(fd_); }

Connection::Head Connection::take_input(std::span<char> scratch) {
  ssize_t n;
  do {
    n = ::recv(fd_, scratch.data(), scratch.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return Head::Closed;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Head::Incomplete : Head::Closed;
  input_.append(scratch.data(), static_cast<size_t>(n));
  return parse_held();
}

Connection::Head Connection::parse_held() {
  if (input_.empty()) return Head::Incomplete;
  if (!parser_ || parser_->is_header_done()) {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(limits::MAX_HEAD_BYTES));
    // The handler sets its own limit when it reads the body. (Beast 1.74 mishandles an unset
    // limit, so the largest value stands for none.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->eager(false);
    body_read_ = false;
    body_failed_ = false;
    head_bytes_ = 0;
  }
  boost::system::error_code ec;
  size_t used = parser_->put(boost::asio::buffer(input_), ec);
  input_.erase(0, used);
  head_bytes_ += used;
  if (!ec && parser_->is_header_done()) {
    head_fields_ = field_count();
    if (head_fields_ <= limits::MAX_HEADER_FIELDS) return Head::Complete;
    refuse(431);
    return Head::Refused;
  }
  if (ec == bhttp::error::header_limit) {
    refuse(431);
    return Head::Refused;
  }
  if (ec && ec != bhttp::error::need_more) {
    refuse(400);
    return Head::Refused;
  }
  return Head::Incomplete;
}

void Connection::refuse(uint16_t status) {
  std::string answer = status_line(status) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(fd_, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool Connection::drop_input(std::span<char> scratch) {
  while (true) {
    ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

size_t Connection::field_count() const { return std::distance(parser_->get().begin(), parser_->get().end()); }

// The bytes of the trailer fields, which follow the head's fields.
size_t Connection::trailer_bytes() const {
  size_t bytes = 0, index = 0;
  for (const auto& field : parser_->get()) {
    if (index++ >= head_fields_) bytes += field.name_string().size() + field.value().size() + 4;
  }
  return bytes;
}

Connection::After Connection::serve(const Handler& handler) {
  Request request = make_request();
  return answer(handler(request));
}

Request Connection::make_request() {
  const auto& message = parser_->get();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.peer = peer_;
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.body_reader = [this](std::string& into, size_t limit) { return read_body(into, limit); };
  return request;
}

bool Connection::expects_continue() const {
  const auto& message = parser_->get();
  auto expect = message[bhttp::field::expect];
  return message.version() >= 11 && strncasecmp(expect.data(), "100-continue", expect.size()) == 0 &&
         expect.size() == 12;
}

std::expected<void, BodyError> Connection::read_body(std::string& into, size_t limit) {
  if (body_read_) return std::unexpected(BodyError::Incomplete);  // one reading per request
  body_read_ = true;
  auto failed = [this](BodyError error) {
    body_failed_ = true;
    return std::unexpected(error);
  };
  Parser& parser = *parser_;
  if (parser.is_done()) return {};
  auto length = parser.content_length();
  if (length && *length > limit) return failed(BodyError::TooLarge);
  if (length) into.reserve(into.size() + *length);
  if (expects_continue() && !send_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n", WRITE_STALL)) {
    return failed(BodyError::Incomplete);
  }
  // Chunk extensions and trailer fields count against the head's limits: what the head left
  // of its bytes is all they may take together.
  framing_left_ = limits::MAX_HEAD_BYTES - std::min(head_bytes_, limits::MAX_HEAD_BYTES);
  parser.on_chunk_header(count_extensions_);
  parser.eager(true);
  auto deadline = Clock::now() + limits::BODY_DEADLINE;
  char piece[READ_PIECE];
  while (!parser.is_done()) {
    if (!input_.empty()) {
      parser.get().body().data = piece;
      parser.get().body().size = sizeof piece;
      boost::system::error_code ec;
      size_t used = parser.put(boost::asio::buffer(input_), ec);
      input_.erase(0, used);
      size_t got = sizeof piece - parser.get().body().size;
      if (got > limit - into.size() || ec == bhttp::error::header_limit) return failed(BodyError::TooLarge);
      make_room(into, got, limit);
      into.append(piece, got);
      if (ec == bhttp::error::need_buffer || (!ec && (used > 0 || got > 0))) continue;
      if (ec && ec != bhttp::error::need_more) return failed(BodyError::Incomplete);
      // What is left is an unfinished chunk line or trailer section.
      if (input_.size() > framing_left_ + CHUNK_LINE) return failed(BodyError::TooLarge);
    }
    auto stall = Clock::now() + limits::BODY_STALL_TIMEOUT;
    if (!read_some(fd_, input_, READ_PIECE, std::min(deadline, stall), stop_fd_)) {
      return failed(BodyError::Incomplete);
    }
  }
  // Trailers that came whole in one read are held to the same limits.
  if (trailer_bytes() > framing_left_) return failed(BodyError::TooLarge);
  if (field_count() > limits::MAX_HEADER_FIELDS) return failed(BodyError::TooManyFields);
  return {};
}

Connection::After Connection::answer(Response response) {
  const auto& message = parser_->get();
  bool head_only = message.method() == bhttp::verb::head || has_no_body(response.status);
  bool streamed = std::holds_alternative<StreamBody>(response.body);
  bool chunked = streamed && message.version() >= 11;
  bool body_done = parser_->is_done() && !body_failed_;
  bool keep_alive = message.keep_alive() && message.version() >= 11 && body_done && (!streamed || chunked);

  std::string head = status_line(response.status);
  bool has_type = false;
  for (const auto& header : response.headers) {
    has_type = has_type || strcasecmp(header.name.c_str(), "Content-Type") == 0;
    head += header.name + ": " + header.value + "\r\n";
  }
  if (!has_type && std::holds_alternative<std::string>(response.body)) {
    head += "Content-Type: text/plain; charset=UTF-8\r\n";
  }
  if (!has_no_body(response.status)) {
    if (auto* bytes = std::get_if<std::string>(&response.body)) {
      head += "Content-Length: " + std::to_string(bytes->size()) + "\r\n";
    } else if (auto* file = std::get_if<FileBody>(&response.body)) {
      head += "Content-Length: " + std::to_string(file->size()) + "\r\n";
    } else if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!streamed) {
      head += "Content-Length: 0\r\n";
    }
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";

  if (!send_body(std::move(head), response.body, head_only, chunked)) return After::Close;
  if (keep_alive) return After::KeepAlive;
  // What the client still sends (a body nobody read) is dropped for a moment, so that it does
  // not turn the closing into a reset that could destroy the answer on its way.
  return body_done ? After::Close : After::Linger;
}

bool Connection::send_body(std::string head, std::variant<std::monostate, std::string, StreamBody, FileBody>& body,
                           bool head_only, bool chunked) {
  if (auto* stream = std::get_if<StreamBody>(&body)) {
    bool sent = send_all(fd_, head, WRITE_STALL) && (head_only || copy_stream(stream->fd, chunked));
    ::close(stream->fd);
    return sent;
  }
  if (head_only) return send_all(fd_, head, WRITE_STALL);
  if (auto* file = std::get_if<FileBody>(&body)) {
    // The head waits for the file's first bytes, so both leave in the same packets.
    return send_all(fd_, head, WRITE_STALL, file->size() > 0) && send_file(fd_, file->fd(), file->size(), WRITE_STALL);
  }
  if (auto* bytes = std::get_if<std::string>(&body)) head += *bytes;
  return send_all(fd_, head, WRITE_STALL);
}

// Copies the stream to the client as it comes, one chunk per read, so every event leaves at
// once. Waiting for the stream has no time limit; waiting for the client has. A client that
// hangs up ends the copy at once, even while the stream is quiet, so that closing the stream
// tells its writer that nobody reads any more.
bool Connection::copy_stream(int stream, bool chunked) {
  char piece[16384];
  while (true) {
    if (!wait_for_stream(stream)) return false;
    ssize_t n = ::read(stream, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !chunked || send_all(fd_, "0\r\n\r\n", WRITE_STALL);
    std::string_view data(piece, static_cast<size_t>(n));
    std::string frame = chunked ? to_hex(data.size()) + "\r\n" + std::string(data) + "\r\n" : std::string(data);
    if (!send_all(fd_, frame, WRITE_STALL)) return false;
  }
}

// Waits until the stream has bytes or has ended; false when the client hung up first.
bool Connection::wait_for_stream(int stream) const {
  pollfd watched[2] = {{stream, POLLIN, 0}, {fd_, POLLRDHUP, 0}};
  while (true) {
    int ready = ::poll(watched, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;  // the read says what is wrong
    return watched[1].revents == 0;
  }
}

}  // namespace platform::http
