// Replays long streamed answers (thousands of content deltas) from a loopback fake of the
// chat-completions service through whole page builds, and reports the latency that the
// builder adds to each event frame and the CPU time it takes.
//
//   bench_make_stream [deltas]   (default 5000)
//
// Two replays: a chat sentence of `deltas` words (every delta becomes one say frame, so each
// frame's latency is measured from the fake's write of its delta to the reader of the event
// stream), and a page of `deltas` paragraphs (stage detection over a growing page; the latency
// measured is from the last delta to the done event, which includes writing and committing).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/stream_frames.h"
#include "platform/files.h"
#include "platform/http/http_server.h"
#include "publish/builder/make_stream.h"
#include "publish/state.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::cpu_seconds;
using bench::Frame;
using bench::micros;

// The fake service: streams the deltas, recording when each was written.
class Replay {
 public:
  explicit Replay(std::vector<std::string> deltas) : deltas_(std::move(deltas)), written_(deltas_.size()) {
    auto created = platform::http::Server::create("127.0.0.1", 0);
    if (!created) {
      std::fprintf(stderr, "fake service: %s\n", created.error().c_str());
      std::exit(1);
    }
    server_ = std::move(*created);
    serving_ = std::thread([this] { server_->serve([this](const auto&) { return respond(); }); });
  }
  ~Replay() {
    if (writer_.joinable()) writer_.join();
    server_->stop();
    serving_.join();
  }
  int port() const { return server_->port(); }
  Clock::time_point written(size_t i) const { return written_[i]; }

 private:
  platform::http::Response respond() {
    int fds[2];
    if (::pipe(fds) != 0) return {500, {}, std::string("pipe")};
    writer_ = std::thread([this, fd = fds[1]] {
      for (size_t i = 0; i < deltas_.size(); ++i) {
        nlohmann::json chunk = {{"choices", {{{"delta", {{"content", deltas_[i]}}}}}}};
        written_[i] = Clock::now();
        platform::write_all(fd, "data: " + chunk.dump() + "\n\n");
        // A model writes a few hundred tokens a second; a short pause keeps deltas apart.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      platform::write_all(fd, "data: [DONE]\n\n");
      ::close(fd);
    });
    return {200, {{"Content-Type", "text/event-stream"}}, platform::http::StreamBody{fds[0]}};
  }

  std::vector<std::string> deltas_;
  std::vector<Clock::time_point> written_;
  std::unique_ptr<platform::http::Server> server_;
  std::thread serving_;
  std::thread writer_;
};

// Runs one build against the replay and gives the frames with the time each was read.
std::vector<Frame> build_against(const Replay& replay, const std::string& text, double& cpu, double& child_cpu) {
  setenv("SORVANEL_GATEWAY_URL", ("http://127.0.0.1:" + std::to_string(replay.port())).c_str(), 1);
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  double cpu_before = cpu_seconds(RUSAGE_SELF);
  double child_before = cpu_seconds(RUSAGE_CHILDREN);
  std::thread build([&] {
    publish::make_page_stream({.text = text, .model = "mistral-small-3.2-24b-instruct-2506"}, std::nullopt, fds[1]);
    ::close(fds[1]);
  });
  std::vector<Frame> frames = bench::read_frames(fds[0]);
  build.join();
  ::close(fds[0]);
  cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  child_cpu = cpu_seconds(RUSAGE_CHILDREN) - child_before;
  return frames;
}

bool say_replay(size_t count) {
  std::vector<std::string> deltas;
  for (size_t i = 0; i < count; ++i) deltas.push_back("word" + std::to_string(i) + " ");
  Replay replay(deltas);
  double cpu = 0, child_cpu = 0;
  auto frames = build_against(replay, "say replay", cpu, child_cpu);
  std::vector<Clock::duration> latency;
  for (const auto& frame : frames) {
    if (frame.event.starts_with("{\"t\":\"say\"") && latency.size() < count) {
      latency.push_back(frame.read_at - replay.written(latency.size()));
    }
  }
  if (latency.size() != count || frames.empty() || !frames.back().event.starts_with("{\"dir\"")) {
    std::fprintf(stderr, "say replay: %zu of %zu say frames; last event: %s\n", latency.size(), count,
                 frames.empty() ? "none" : frames.back().event.c_str());
    return false;
  }
  std::sort(latency.begin(), latency.end());
  double sum = 0;
  for (auto d : latency) sum += micros(d);
  std::printf("say replay, %zu deltas -> %zu frames\n", count, frames.size());
  std::printf("  latency per frame (delta written -> frame read): mean %.1f us, median %.1f us, p99 %.1f us, max %.1f us\n",
              sum / count, micros(latency[count / 2]), micros(latency[count * 99 / 100]), micros(latency.back()));
  std::printf("  CPU: this process %.3f s (%.1f us per delta, fake and reader included), children %.3f s (curl, git)\n",
              cpu, cpu * 1e6 / count, child_cpu);
  return true;
}

bool page_replay(size_t count) {
  std::vector<std::string> deltas = {"Here is a long page.\n", "<!doctype html><html><head><style>p{}</style></head><body>"};
  for (size_t i = 0; i < count; ++i) deltas.push_back("<p>paragraph " + std::to_string(i) + " of the page</p>\n");
  deltas.push_back("</body></html>");
  Replay replay(deltas);
  double cpu = 0, child_cpu = 0;
  auto frames = build_against(replay, "page replay", cpu, child_cpu);
  if (frames.empty() || !frames.back().event.starts_with("{\"dir\"")) {
    std::fprintf(stderr, "page replay: last event: %s\n", frames.empty() ? "none" : frames.back().event.c_str());
    return false;
  }
  auto final_step = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.event.find("\"final\"") != std::string::npos; });
  std::printf("page replay, %zu deltas (%zu frames)\n", deltas.size(), frames.size());
  if (final_step != frames.end()) {
    std::printf("  last delta written -> \"final\" step read: %.1f us\n", micros(final_step->read_at - replay.written(deltas.size() - 1)));
  }
  std::printf("  last delta written -> done event read: %.1f us (page written and committed)\n",
              micros(frames.back().read_at - replay.written(deltas.size() - 1)));
  std::printf("  CPU: this process %.3f s (%.1f us per delta, fake and reader included), children %.3f s (curl, git)\n",
              cpu, cpu * 1e6 / deltas.size(), child_cpu);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  std::string pattern = (fs::temp_directory_path() / "sorvanel-bench-XXXXXX").string();
  fs::path data = mkdtemp(pattern.data());
  fs::create_directories(data / "auth");
  if (std::FILE* f = std::fopen((data / "auth" / "session.json").c_str(), "w")) {
    std::fputs(R"({"email":"bench@example.test","token":"bench-token"})", f);
    std::fclose(f);
  }
  publish::DATA_DIR.set(data);
  setenv("SORVANEL_PROMPT_CORE_URL", "http://127.0.0.1:1/core", 1);  // refused at once: built-in core

  bool ok = say_replay(count) && page_replay(count);
  fs::remove_all(data);
  return ok ? 0 : 1;
}
