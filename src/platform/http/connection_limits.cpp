/*
 * Counts open connections under one mutex: admit checks the caps and hands out a Slot, whose end
 * or reassignment gives the place back through release.
 */
#include "platform/http/connection_limits.h"

#include <utility>

namespace platform::http {

ConnectionLimits::Slot::~Slot() {
  if (limits_) limits_->release(peer_);
}

ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (limits_) limits_->release(peer_);
    // Emptying the other slot means the place is released once.
    limits_ = std::exchange(other.limits_, nullptr);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

std::optional<ConnectionLimits::Slot> ConnectionLimits::admit(const std::string& peer, bool loopback) {
  std::lock_guard lock(mutex_);
  if (total_ >= caps_.total) return std::nullopt;
  if (!loopback) {
    if (remote_ >= caps_.remote) return std::nullopt;
    int& mine = per_peer_[peer];
    if (mine >= caps_.per_remote_peer) return std::nullopt;
    ++mine;
    ++remote_;
  }
  ++total_;
  // Without a peer, release lowers only total_; with one, all three counts.
  return Slot(this, loopback ? std::nullopt : std::optional<std::string>(peer));
}

int ConnectionLimits::open_connections() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void ConnectionLimits::release(const std::optional<std::string>& peer) {
  std::lock_guard lock(mutex_);
  --total_;
  if (!peer) return;
  --remote_;
  auto found = per_peer_.find(*peer);
  // Erasing at zero keeps departed peers from piling up in the map.
  if (found != per_peer_.end() && --found->second == 0) per_peer_.erase(found);
}

}  // namespace platform::http
