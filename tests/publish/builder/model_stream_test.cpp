/*
 * Checks how read_model_stream turns the raw bytes of a model's answer into content deltas, side
 * text and a reason for ending. The tests build their bytes, mostly with delta(), and read_bytes()
 * sends them through a real pipe: a second thread writes while the calling thread reads, and the
 * callback collects the deltas. Cases that keep the pipe open take end of output away from the
 * reader, so it can only stop by one of its own limits.
 */
#include "publish/builder/model_stream.h"

#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

namespace {

using publish::StreamEnd;
using namespace std::chrono_literals;

struct Read {
  publish::StreamResult result;
  std::vector<std::string> deltas;
};

// Feeds the bytes through a pipe (closed afterwards unless `keep_open`) and reads them.
Read read_bytes(const std::string& bytes, publish::builder_settings::Limits limits = {}, bool keep_open = false) {
  // Ignored, SIGPIPE no longer ends the process when the reader closes early: write returns -1
  // instead and the loop below stops.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // A pipe holds a limited number of bytes, so writing a long input on this thread would block
  // before the reading begins.
  std::thread writer([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      // One write may take only part of the bytes, so the next goes on from `done`.
      ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (!keep_open) ::close(fds[1]);
  });
  Read read;
  read.result = publish::read_model_stream(fds[0], limits, [&](std::string_view d) { read.deltas.emplace_back(d); });
  ::close(fds[0]);  // a writer still blocked on a full pipe gets EPIPE
  // The thread uses `bytes` and fds[1], so it has to end before the write end is closed and the
  // function returns.
  writer.join();
  if (keep_open) ::close(fds[1]);
  return read;
}

// Goes through the JSON library for quotes and escapes. The blank line after the payload counts as
// side text, one line feed for each delta read.
std::string delta(const std::string& content) {
  return "data: {\"choices\":[{\"delta\":{\"content\":" + nlohmann::json(content).dump() + "}}]}\n\n";
}

TEST(ReadModelStream, TakesContentDeltasAndStopsAtTheEnd) {
  // Lines that are not data lines go to side_text with a line feed each. "a" and "b" each bring a
  // blank line, hence "\n\n"; the blank line after [DONE] is not read any more.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> deltas;
    StreamEnd end;
    std::string side_text;
  } cases[] = {
      {"deltas then [DONE]", delta("a") + delta("b") + "data: [DONE]\n\n", {"a", "b"}, StreamEnd::done, "\n\n"},
      {"[DONE] ends the reading although more follows", delta("a") + "data:  [DONE] \n" + delta("late"), {"a"},
       StreamEnd::done, "\n"},
      {"output ends without [DONE]", delta("a") + delta("b"), {"a", "b"}, StreamEnd::end_of_output, "\n\n"},
      {"a last line without line feed still counts", "data: {\"choices\":[{\"delta\":{\"content\":\"z\"}}]}", {"z"},
       StreamEnd::end_of_output, ""},
      {"carriage-return line ends", "data: {\"choices\":[{\"delta\":{\"content\":\"r\"}}]}\r\n\r\ndata: [DONE]\r\n",
       {"r"}, StreamEnd::done, "\n"},
      {"role-only, usage, empty content and non-JSON payloads are ignored",
       "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\ndata: {\"usage\":{}}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\ndata: nonsense\ndata:\ndata: {\"choices\":[]}\n" +
           delta("ok"),
       {"ok"}, StreamEnd::end_of_output, "\n"},
      {"a plain error document is side text", "{\"error\":{\"message\":\"invalid key\"}}", {}, StreamEnd::end_of_output,
       "{\"error\":{\"message\":\"invalid key\"}}\n"},
      {"no space after the colon", "data:{\"choices\":[{\"delta\":{\"content\":\"n\"}}]}\n", {"n"},
       StreamEnd::end_of_output, ""},
  };
  for (const auto& c : cases) {
    auto read = read_bytes(c.bytes);
    EXPECT_EQ(read.deltas, c.deltas) << c.name;
    EXPECT_EQ(read.result.end, c.end) << c.name;
    EXPECT_EQ(read.result.side_text, c.side_text) << c.name;
    EXPECT_FALSE(read.result.model_error) << c.name;
  }
}

TEST(ReadModelStream, AnErrorInsideTheStreamEndsTheReading) {
  // Unlike the plain error document above, this error sits in a data line, so its message goes to
  // model_error and "b" is never delivered.
  auto read = read_bytes(delta("a") + "data: {\"error\":{\"message\":\"quota exceeded\"}}\n" + delta("b"));
  EXPECT_EQ(read.result.end, StreamEnd::model_error);
  EXPECT_EQ(read.result.model_error, "quota exceeded");
  EXPECT_EQ(read.deltas, std::vector<std::string>{"a"});
}

TEST(ReadModelStream, SideTextStopsGrowingPast2048Bytes) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += std::string(99, 'x') + "\n";
  auto read = read_bytes(bytes);
  EXPECT_EQ(read.result.side_text.size(), 2100u);  // 21 lines: the last one taken at 2000 bytes
}

TEST(ReadModelStream, InvalidUtf8InADeltaIsReplacedNotDropped) {
  // Written by hand because the JSON library's dump() throws on invalid UTF-8. \xE9 opens a
  // three-byte sequence, but a blank follows, so U+FFFD takes its place.
  auto read = read_bytes("data: {\"choices\":[{\"delta\":{\"content\":\"caf\xE9 <p>\"}}]}\n" + delta("next"));
  EXPECT_EQ(read.deltas, (std::vector<std::string>{"caf\xEF\xBF\xBD <p>", "next"}));
}

TEST(ReadModelStream, AStalledStreamIsGivenUp) {
  publish::builder_settings::Limits limits;
  // The pipe stays open and silent after "a", so only this limit can end the reading.
  limits.stream_idle = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto read = read_bytes(delta("a"), limits, /*keep_open=*/true);
  EXPECT_EQ(read.result.end, StreamEnd::stalled);
  EXPECT_EQ(read.deltas, std::vector<std::string>{"a"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ReadModelStream, AnEndlessLineIsCutOff) {
  publish::builder_settings::Limits limits;
  limits.max_line = 64 * 1024;
  auto read = read_bytes("data: " + std::string(1024 * 1024, 'x'), limits);
  EXPECT_EQ(read.result.end, StreamEnd::line_too_long);
  EXPECT_TRUE(read.deltas.empty());
}

TEST(ReadModelStream, AnAnswerPastItsLimitIsCutOffBeforeTheDeltaThatPassesIt) {
  publish::builder_settings::Limits limits;
  // The limit itself is allowed: 5 + 5 = 10 bytes of content pass, and a third delta would make
  // 15. The JSON around the content does not count.
  limits.max_answer = 10;
  auto exact = read_bytes(delta("12345") + delta("67890") + "data: [DONE]\n", limits);
  EXPECT_EQ(exact.result.end, StreamEnd::done);
  EXPECT_EQ(exact.deltas, (std::vector<std::string>{"12345", "67890"}));

  std::string endless;
  for (int i = 0; i < 1000; ++i) endless += delta("12345");
  auto cut = read_bytes(endless, limits, /*keep_open=*/true);
  EXPECT_EQ(cut.result.end, StreamEnd::too_large);
  EXPECT_EQ(cut.deltas, (std::vector<std::string>{"12345", "12345"}));
}

}  // namespace
