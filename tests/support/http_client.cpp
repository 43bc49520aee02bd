/*
 * Speaks HTTP/1.1 over plain blocking sockets, so tests control the bytes sent and see the answer
 * without a library's help. One-shot calls connect, send, read head and body, and close;
 * RawConnection keeps its socket and writes only what it is given. Reading goes through one buffer
 * per connection: fill() adds bytes, and the line and body readers take theirs off the front.
 * Bytes left over stay for the next read, so the same buffer must serve a connection throughout.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "publish/control_secret.h"
#include "publish/server.h"

namespace test_support {
namespace {

int connect_to(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // A receive that gets nothing for 120 s fails, so a silent server cannot hang a test forever.
  // RawConnection replaces this value before it reads.
  timeval timeout{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Adds the headers a normal call needs unless the test gave its own. Names are compared without
// case, so "host" also holds back the default Host.
void send_request(int fd, const HttpCall& call) {
  std::string text = call.method + " " + call.target + " HTTP/1.1\r\n";
  bool has_host = false;
  bool has_token = false;
  for (const auto& [name, value] : call.headers) {
    has_host = has_host || strcasecmp(name.c_str(), "Host") == 0;
    has_token = has_token || strcasecmp(name.c_str(), "X-Sorvanel-Token") == 0;
    text += name + ": " + value + "\r\n";
  }
  if (!has_host) text += "Host: " + call.host + ":" + std::to_string(call.port) + "\r\n";
  // The token goes only to the control port, so calls to other ports never carry it by default.
  if (call.with_token && !has_token && call.port == publish::CONTROL_PORT) {
    text += "X-Sorvanel-Token: " + publish::api_token() + "\r\n";
  }
  // Asks the server to close after its answer, which ends a body that has neither a length nor
  // chunks.
  text += "Connection: close\r\n";
  // Methods such as POST announce a length of 0 for an empty body, while a GET without a body
  // sends no Content-Length.
  bool may_have_body = call.method != "GET" && call.method != "HEAD" && call.method != "OPTIONS";
  if (!call.body.empty() || may_have_body) text += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  text += "\r\n" + call.body;
  size_t done = 0;
  while (done < text.size()) {
    // One send may take only part of the text, so the loop goes on from `done`. MSG_NOSIGNAL turns
    // a closed connection into an error return where SIGPIPE would end the test program.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    // Failure is not reported here: the server may have answered before it stopped reading, and
    // the caller goes on to look for that answer.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads from the socket into `buffer` until it holds `needed` bytes; false at the end.
bool fill(int fd, std::string& buffer, size_t needed) {
  char chunk[65536];
  while (buffer.size() < needed) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;  // a signal (a child's end, say) is not the end
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

bool read_line(int fd, std::string& buffer, std::string& line) {
  size_t end;
  while ((end = buffer.find("\r\n")) == std::string::npos) {
    // Asking for one byte more than is held means "wait for anything new"; a single receive may
    // bring much more.
    if (!fill(fd, buffer, buffer.size() + 1)) return false;
  }
  line = buffer.substr(0, end);
  buffer.erase(0, end + 2);
  return true;
}

// Returns false when no status line came or it has no space in it, and leaves the status at 0. For
// "HTTP/1.1 404 Not Found" the three characters after the first space give 404.
bool read_head(int fd, std::string& buffer, HttpResult& result) {
  std::string line;
  if (!read_line(fd, buffer, line)) return false;
  auto space = line.find(' ');
  if (space == std::string::npos) return false;
  result.status = std::stoi(line.substr(space + 1, 3));
  while (read_line(fd, buffer, line) && !line.empty()) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    result.headers.emplace_back(line.substr(0, colon), value);
  }
  return true;
}

// Reads the body, chunk by chunk for a chunked one.
void read_body(int fd, std::string& buffer, const HttpResult& head,
               const std::function<bool(const std::string&)>& on_chunk) {
  // Chunked encoding is looked at before Content-Length, as HTTP gives it precedence.
  auto encoding = head.header("Transfer-Encoding");
  if (encoding && strcasecmp(encoding->c_str(), "chunked") == 0) {
    std::string line;
    while (read_line(fd, buffer, line)) {
      // Sizes are hexadecimal: "1a" is 26 bytes. Parsing stops at the first other character, so a
      // chunk extension after ";" is ignored.
      size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) return;
      // The two extra bytes are the line end behind the chunk's data, dropped below along with it.
      if (!fill(fd, buffer, size + 2)) return;
      std::string data = buffer.substr(0, size);
      buffer.erase(0, size + 2);
      if (!on_chunk(data)) return;
    }
    return;
  }
  if (auto length = head.header("Content-Length")) {
    size_t size = std::stoul(*length);
    // A connection that ends early is no error here: `on_chunk` gets the part that arrived.
    fill(fd, buffer, size);
    on_chunk(buffer.substr(0, size));
    buffer.erase(0, std::min(size, buffer.size()));  // what follows is the next answer
    return;
  }
  // With neither header the body runs to the end of the connection, so it is collected whole and
  // handed over once.
  while (fill(fd, buffer, buffer.size() + 1)) {
  }
  on_chunk(buffer);
}

}  // namespace

// Gives the first match without regard to case; count() tells whether the name was repeated.
std::optional<std::string> HttpResult::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

int HttpResult::count(const std::string& name) const {
  int found = 0;
  for (const auto& [n, v] : headers) found += strcasecmp(n.c_str(), name.c_str()) == 0;
  return found;
}

HttpResult http(const HttpCall& call) {
  HttpResult result;
  int fd = connect_to(call.host, call.port);
  if (fd < 0) return result;
  send_request(fd, call);
  std::string buffer;
  // An answer to HEAD may name a Content-Length without sending a body, so reading one would wait
  // for bytes that never come.
  if (read_head(fd, buffer, result) && call.method != "HEAD") {
    read_body(fd, buffer, result, [&](const std::string& data) {
      result.body += data;
      return true;
    });
  }
  ::close(fd);
  return result;
}

HttpResult http_get(const std::string& target, int port) {
  return http(HttpCall{.method = "GET", .target = target, .port = port});
}

HttpResult http_post(const std::string& target, const std::string& body, int port) {
  return http(HttpCall{.method = "POST", .target = target, .body = body, .port = port});
}

// Works for plain bodies as well, where `on_chunk` is called once with the whole. When it returns
// false the socket is closed without reading the rest.
int http_stream(const HttpCall& call, const std::function<bool(const std::string&)>& on_chunk) {
  int fd = connect_to(call.host, call.port);
  if (fd < 0) return 0;
  send_request(fd, call);
  std::string buffer;
  HttpResult head;
  if (read_head(fd, buffer, head)) read_body(fd, buffer, head, on_chunk);
  ::close(fd);
  return head.status;
}

RawConnection::RawConnection(int port, const std::string& host) : fd_(connect_to(host, port)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {
void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval value{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}
}  // namespace

// The timeout holds for a single receive, not for the whole answer, so a server that keeps sending
// slowly can take longer.
std::optional<HttpResult> RawConnection::answer(bool head_only, std::chrono::milliseconds timeout) {
  set_receive_timeout(fd_, timeout);
  HttpResult result;
  if (!read_head(fd_, buffer_, result)) return std::nullopt;
  if (!head_only) {
    bool whole = result.header("Content-Length") || result.header("Transfer-Encoding");
    // Without a length or chunks only the connection's end would mark the end of the body, and a
    // server that keeps it open would make this wait for the timeout.
    if (!whole) return result;  // a body up to the end is not read here
    read_body(fd_, buffer_, result, [&](const std::string& data) {
      result.body += data;
      return true;
    });
  }
  return result;
}

bool RawConnection::closed_within(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    // The remaining time shrinks with every round. The added millisecond keeps it above zero,
    // because a zero SO_RCVTIMEO means waiting without limit.
    set_receive_timeout(fd_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    if (n > 0) received_ += static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    // The receive timed out with the connection still open.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) return true;  // reset
  }
  return false;
}

bool wait_for_listen(int port, const std::string& host) {
  // 200 tries with 50 ms between them give the 10 s. Nothing is sent on the probing connection.
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(host, port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace test_support
