/*
 * Runs curl as a child process and streams its output to a sink while watching time and size.
 * fetch() starts the child, pump() moves the bytes, and then the error text and exit status are
 * collected, in that order. fetch_text() is the same path with a sink that gathers the pieces.
 */
#include "platform/bounded_fetch.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>

#include "platform/process.h"

namespace platform {
namespace {

constexpr std::size_t PIECE = 64 * 1024;
// curl ends on its own at the timeout; this is the margin before it is stopped from here.
constexpr auto CURL_GRACE = std::chrono::seconds(5);

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// With --fail an HTTP error status makes curl exit non-zero, which is how fetch() learns of it.
// The "--" keeps a URL that begins with a dash from being read as an option.
Command curl_command(const std::string& url, const FetchLimits& limits) {
  return {.program = "curl",
          .args = {"--silent", "--show-error", "--fail", "--location", "--proto", "=https,http", "--max-time",
                   std::to_string(limits.timeout.count()), "--max-filesize", std::to_string(limits.max_bytes), "--",
                   url}};
}

// Reads curl's output into the sink until it ends; an error when the sink or a limit stops it.
std::expected<void, std::string> pump(int out, const FetchLimits& limits, const FetchSink& sink) {
  // One deadline covers the whole transfer, so a slow trickle of bytes does not extend it: a
  // timeout of 30 s gives up after 35.
  auto deadline = std::chrono::steady_clock::now() + limits.timeout + CURL_GRACE;
  std::uint64_t received = 0;
  std::string piece(PIECE, '\0');
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("no answer within " + std::to_string(limits.timeout.count()) + " s");
    pollfd ready{.fd = out, .events = POLLIN};
    if (::poll(&ready, 1, int(left.count())) < 0 && errno != EINTR) return std::unexpected("cannot read curl's output");
    // Nothing is ready after a timeout or an interrupting signal; the loop then works out the
    // remaining time again.
    if (ready.revents == 0) continue;
    ssize_t n = ::read(out, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read curl's output");
    if (n == 0) return {};
    received += std::uint64_t(n);
    // Checked before the sink sees the piece: with a limit of 100000, a first piece of 65536
    // passes, and a second makes 131072 and is refused whole.
    if (received > limits.max_bytes) return std::unexpected("more than " + std::to_string(limits.max_bytes) + " bytes");
    if (auto taken = sink(std::string_view(piece.data(), std::size_t(n))); !taken) return taken;
  }
}

}  // namespace

std::expected<void, std::string> fetch(const std::string& url, const FetchLimits& limits, const FetchSink& sink) {
  auto child = spawn(curl_command(url, limits));
  if (!child) return std::unexpected(child.error());
  auto pumped = pump(child->out, limits, sink);
  ::close(child->out);
  // A transfer stopped here is not waited for: curl goes at once.
  if (!pumped) ::kill(child->pid, SIGKILL);
  // This read ends when curl's side of the pipe closes, so it comes after the kill; the child is
  // then reaped on every path.
  std::string err = read_all_and_close(child->err);
  int status = wait_child(child->pid);
  // The reason from pump() goes first, because a killed curl also ends with a failing status.
  if (!pumped) return pumped;
  if (status != 0) {
    std::string why = trimmed(err);
    return std::unexpected(why.empty() ? "curl ended with status " + std::to_string(status) : why);
  }
  return {};
}

std::expected<std::string, std::string> fetch_text(const std::string& url, const FetchLimits& limits) {
  std::string body;
  auto fetched = fetch(url, limits, [&body](std::string_view piece) -> std::expected<void, std::string> {
    body.append(piece);
    return {};
  });
  if (!fetched) return std::unexpected(fetched.error());
  return body;
}

}  // namespace platform
