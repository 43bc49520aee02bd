/*
 * Puts a shell wrapper for each named program into a temporary folder at the front of PATH; a
 * wrapper logs its call to a FIFO and then execs the real program. The real paths are looked up
 * while PATH is still the old one, so the constructor changes PATH last; otherwise a wrapper could
 * find itself. Reading drains the FIFO into a kept string, so the log can be asked for repeatedly
 * without losing earlier runs.
 */
#include "support/command_spy.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.h"

namespace test_support {
namespace {

constexpr const char* END_OF_CALL = "<<end of call>>";

}  // namespace

std::string program_path(const std::string& name) {
  // The name arrives as $0 instead of being pasted into the script, so the shell does not parse
  // its characters as code.
  auto found = platform::run(platform::Command{.program = "sh", .args = {"-c", "command -v \"$0\"", name}});
  std::string path = found ? found->out : "";
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path.empty() ? "/usr/bin/" + name : path;
}

CommandSpy::CommandSpy(const std::vector<std::string>& programs) {
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "";
  auto calls = dir_ / "calls.log";
  if (::mkfifo(calls.c_str(), 0666) == 0) fifo_ = ::open(calls.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  for (const auto& name : programs) {
    auto script = dir_ / name;
    // One printf, so one write: calls made at once do not interleave.
    write_text(script, "#!/bin/sh\nprintf '%s\\n' \"" + name + "\" \"$@\" '" + END_OF_CALL + "' >> \"" + calls.string() +
                           "\"\nexec \"" + program_path(name) + "\" \"$@\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
}

CommandSpy::~CommandSpy() {
  setenv("PATH", old_path_.c_str(), 1);
  if (fifo_ >= 0) ::close(fifo_);
}

std::string CommandSpy::log() const {
  char buffer[65536];
  ssize_t n;
  // The descriptor is open for writing too, so an empty FIFO gives EAGAIN, not end of file, and
  // that ends the loop; an interrupted read is tried again.
  while (fifo_ >= 0 && ((n = ::read(fifo_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
    if (n > 0) log_.append(buffer, static_cast<size_t>(n));
  }
  return log_;
}

std::vector<std::vector<std::string>> CommandSpy::calls() const {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(log());
  std::vector<std::string> call;
  for (std::string line; std::getline(in, line);) {
    if (line == END_OF_CALL) {
      calls.push_back(std::move(call));
      call.clear();
    } else {
      call.push_back(line);
    }
  }
  return calls;
}

}  // namespace test_support
