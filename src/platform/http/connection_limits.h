// How many connections the HTTP server keeps open at once: a cap per peer that is not on
// loopback, one for all such peers together, and one in all. The caps for other peers are
// well below the overall one, so loopback (the program's own window) always has room.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace platform::http {

class ConnectionLimits {
 public:
  struct Caps {
    int per_remote_peer;
    int remote;
    int total;
  };
  explicit ConnectionLimits(Caps caps) : caps_(caps) {}

  // A place for one open connection, given back when the value goes away.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : limits_(other.limits_), peer_(std::move(other.peer_)) { other.limits_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();

   private:
    friend class ConnectionLimits;
    Slot(ConnectionLimits* limits, std::optional<std::string> peer) : limits_(limits), peer_(std::move(peer)) {}
    ConnectionLimits* limits_;
    std::optional<std::string> peer_;  // none for loopback
  };

  // A slot for a connection from that peer (its address as text), or none when a cap is
  // reached.
  std::optional<Slot> admit(const std::string& peer, bool loopback);

  int open_connections() const;

 private:
  void release(const std::optional<std::string>& peer);

  const Caps caps_;
  mutable std::mutex mutex_;
  int total_ = 0;
  int remote_ = 0;
  std::map<std::string, int> per_peer_;
};

}  // namespace platform::http
