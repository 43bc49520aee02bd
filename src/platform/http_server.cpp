#include "platform/http_server.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <httplib.h>
#include <mutex>
#include <strings.h>
#include <thread>
#include <unistd.h>

namespace platform::http {
namespace {

// httplib's task queue, replaced by one detached thread per connection. shutdown() waits for
// the connection threads so that the server outlives every handler it started.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      ++active_;
    }
    std::thread([this, task = std::move(task)] {
      task();
      std::lock_guard lock(mutex_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;
};

Request to_request(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.target = in.target;
  if (!in.remote_addr.empty()) out.peer = in.remote_addr;
  for (const auto& [name, value] : in.headers) {
    // httplib adds these two itself; they are not what the client sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT") continue;
    out.headers.push_back({name, value});
  }
  out.body = in.body;
  return out;
}

void send(Response response, httplib::Response& out) {
  out.status = response.status;
  std::string content_type;
  for (auto& header : response.headers) {
    if (strcasecmp(header.name.c_str(), "Content-Type") == 0) {
      content_type = header.value;
    } else {
      out.set_header(header.name, header.value);
    }
  }
  if (auto* bytes = std::get_if<std::string>(&response.body)) {
    if (content_type.empty()) content_type = "text/plain; charset=UTF-8";
    out.set_content(std::move(*bytes), content_type);
  } else if (auto* stream = std::get_if<StreamBody>(&response.body)) {
    int fd = stream->fd;
    out.set_chunked_content_provider(
        content_type,
        [fd](size_t, httplib::DataSink& sink) {
          char buffer[16384];
          while (true) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) return sink.write(buffer, static_cast<size_t>(n));
            sink.done();
            return true;
          }
        },
        [fd](bool) { ::close(fd); });
  } else if (!content_type.empty()) {
    out.set_header("Content-Type", content_type);
  }
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return h.value;
    }
  }
  return std::nullopt;
}

struct Server::Impl {
  httplib::Server server;
  int port = 0;
  int listening = -1;
  bool served = false;  // serve() owns the listening socket from its start on
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() {
  if (!impl_->served && impl_->listening >= 0) ::close(impl_->listening);
}

std::expected<std::unique_ptr<Server>, std::string> Server::create(const std::string& host, int port) {
  auto impl = std::make_unique<Impl>();
  impl->server.new_task_queue = [] { return new ThreadPerConnection(); };
  // SO_REUSEADDR only: httplib's default adds SO_REUSEPORT, which would let a second program
  // share a port that is already taken instead of failing to start.
  // TCP_NODELAY: an answer's head and body, and every event frame, leave at once instead of
  // waiting out Nagle's delay.
  impl->server.set_socket_options([listening = &impl->listening](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listening = sock;
  });
  impl->server.set_tcp_nodelay(true);
  impl->server.set_keep_alive_max_count(100);
  errno = 0;
  if (port == 0) {
    int bound = impl->server.bind_to_any_port(host);
    if (bound < 0) return std::unexpected("cannot listen on " + host + ": " + std::strerror(errno));
    impl->port = bound;
  } else {
    if (!impl->server.bind_to_port(host, port)) {
      std::string why = errno ? std::strerror(errno) : "address unavailable";
      return std::unexpected("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
    }
    impl->port = port;
  }
  // httplib listens with a backlog of 5; a window that opens a dozen connections at once would
  // see some of them wait a second for a retried handshake. Listening again raises it.
  if (impl->listening >= 0) ::listen(impl->listening, SOMAXCONN);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->port; }

void Server::serve(Handler handler) {
  impl_->served = true;
  auto& server = impl_->server;
  auto dispatch = [handler](const httplib::Request& in, httplib::Response& out) {
    Response response = handler(to_request(in));
    if (std::holds_alternative<StreamBody>(response.body)) {
      // httplib compresses text answers for clients that accept it, and its compressor holds
      // the bytes back until the end, so an event stream would arrive all at once. Without
      // the client's Accept-Encoding it goes out uncompressed, chunk by chunk. (The request
      // object is httplib's own and not const; it is read again only to pick the encoding.)
      const_cast<httplib::Request&>(in).headers.erase("Accept-Encoding");
    }
    send(std::move(response), out);
  };
  // Match every path, newlines from decoded %0A included.
  const std::string any = R"([\s\S]*)";
  server.Get(any, dispatch);  // HEAD comes here too, with its own method name
  server.Post(any, dispatch);
  server.Put(any, dispatch);
  server.Delete(any, dispatch);
  server.Options(any, dispatch);
  server.Patch(any, dispatch);
  // CONNECT and TRACE have no route of httplib's own; they carry no body, so they are
  // answered before routing.
  server.set_pre_routing_handler([handler](const httplib::Request& in, httplib::Response& out) {
    if (in.method != "CONNECT" && in.method != "TRACE") return httplib::Server::HandlerResponse::Unhandled;
    send(handler(to_request(in)), out);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.listen_after_bind();
}

void Server::stop() { impl_->server.stop(); }

}  // namespace platform::http
