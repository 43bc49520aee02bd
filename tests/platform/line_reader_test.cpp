/*
 * Feeds LineReader through pipes and checks how it cuts bytes into lines and when it gives up. One
 * test runs a table of inputs through a helper that closes the pipe after the last byte, so the
 * whole sequence of statuses up to the end can be compared. The other keeps the write end open
 * behind an unfinished line, which leaves the time bounds to stop the wait.
 */
#include "platform/line_reader.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "platform/files.h"

namespace {

using namespace std::chrono_literals;
using platform::LineReader;

// What the reader gives for the bytes, written into a pipe that is then closed: each line as
// "line:<text>", every other status by its name.
std::vector<std::string> read_all(const std::string& bytes, LineReader::Bounds bounds) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Written from a second thread because the largest case is over 3 MiB, more than a pipe holds:
  // writing it here would block before any reading began. The close after the write is what lets
  // the reader see the end.
  std::thread writer([&] {
    platform::write_all(fds[1], bytes);
    ::close(fds[1]);
  });
  LineReader reader(fds[0], bounds);
  std::vector<std::string> seen;
  std::string line;
  while (true) {
    auto status = reader.next(line);
    if (status == LineReader::Status::line) {
      seen.push_back("line:" + line);
    } else if (status == LineReader::Status::too_long) {
      seen.push_back("too long");
    } else {
      seen.push_back(status == LineReader::Status::end ? "end" : "stalled");
      break;
    }
  }
  writer.join();
  ::close(fds[0]);
  return seen;
}

TEST(LineReader, SplitsLinesAndSkipsThoseTooLong) {
  struct Case {
    std::string bytes;
    size_t max_line;
    std::vector<std::string> seen;
  };
  // A carriage return before the line feed is not counted: with a limit of 100, 100 'a' and "\r\n"
  // still pass, while 101 'b' give one "too long" and reading resumes at "next".
  const std::vector<Case> cases = {
      {"a\nb\r\n\nlast", 100, {"line:a", "line:b", "line:", "line:last", "end"}},
      {"one\r", 100, {"line:one", "end"}},
      {"", 100, {"end"}},
      {std::string(20000, 'x') + "\nafter\n", 10000, {"too long", "line:after", "end"}},
      {"short\n" + std::string(30000, 'y'), 10000, {"line:short", "too long", "end"}},
      {std::string(9000, 'z') + "\n", 10000, {"line:" + std::string(9000, 'z'), "end"}},
      // The limit holds to the byte, whether a line arrives in one read or in many.
      {std::string(100, 'a') + "\r\n" + std::string(101, 'b') + "\nnext\n", 100,
       {"line:" + std::string(100, 'a'), "too long", "line:next", "end"}},
      {"x\n" + std::string(10001, 'c'), 10000, {"line:x", "too long", "end"}},
      {std::string(3 << 20, 'n') + "\nafter a long line without line feeds\n", 8192,
       {"too long", "line:after a long line without line feeds", "end"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(c.bytes, {.max_line = c.max_line}), c.seen) << c.bytes.substr(0, 40);
  }
}

TEST(LineReader, GivesUpAtTheDeadlineOrAfterTheIdleWait) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  platform::write_all(fds[1], "first\npartial");
  std::string line;
  LineReader by_deadline(fds[0], {.deadline = std::chrono::steady_clock::now() + 200ms});
  EXPECT_EQ(by_deadline.next(line), LineReader::Status::line);
  EXPECT_EQ(line, "first");
  EXPECT_EQ(by_deadline.next(line), LineReader::Status::stalled);

  // The write end is still open, so the end of input cannot be what this reader reports; 100 ms
  // without a new byte make it stalled.
  LineReader by_idle(fds[0], {.idle = 100ms});
  EXPECT_EQ(by_idle.next(line), LineReader::Status::stalled);
  ::close(fds[1]);
  ::close(fds[0]);
}

}  // namespace
