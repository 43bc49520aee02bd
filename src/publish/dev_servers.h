// Development servers: a web project's "dev" script run confined, its local address read from
// its output. At most one runs at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "publish/response.h"

namespace publish {

// One running development server.
struct DevServer {
  platform::Child child;  // its own process group; its output streams belong to the reader threads
  std::string url;        // "http://<host>:<port>/", read from its output
};

// The registered development servers by project slug; at most one at a time.
struct DevServers {
  std::mutex lock;  // held only to look up, poll, kill and register, never while waiting
  std::map<std::string, DevServer> servers;
  // Held for a whole start, so that overlapping starts cannot leave a server running
  // unregistered or two servers registered.
  std::mutex starting;
};
inline DevServers DEV_SERVERS;

// How long a started server has to print its address.
inline constexpr std::chrono::seconds DEV_SERVER_WAIT{90};

// The project's development server address, starting the server when none runs (and stopping
// the one of any other project); none when the project has no "dev" script or no server came
// up within the wait. Blocks during the install and while waiting for the address.
std::optional<std::string> ensure_dev_server(const std::string& slug, const std::filesystem::path& project,
                                             std::chrono::milliseconds wait = DEV_SERVER_WAIT);

// Stops every registered development server with everything it started (at shutdown).
void stop_dev_servers();

// The local address a line of server output announces: the first "http://" with a port made of
// digits, "0.0.0.0" read as "localhost"; none when the line announces none.
std::optional<std::string> parse_dev_url(std::string_view line);

// A channel that carries one text from the output reader to the waiting start.
class UrlChannel {
 public:
  // Hands over the text; later sends are dropped.
  void send(std::string text);
  // The sender is done: a receive waiting for nothing more ends at once.
  void close();
  // The text, waiting at most this long; none when the time ran out or the sender closed first.
  std::optional<std::string> receive_for(std::chrono::milliseconds wait);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<std::string> text_;
  bool closed_ = false;
};

// Thread body: reads the server's standard output line by line, sends the first address found
// and then keeps reading (so the server never blocks on a full pipe) until the output ends.
void dev_url_watcher(int out, std::shared_ptr<UrlChannel> channel);

// Thread body: reads and discards the server's standard error until it ends.
void drain_output(int err);

// POST /api/preview {"project"}: the development server's address, else the page preview's.
Response preview_route(const Request& request);

}  // namespace publish
