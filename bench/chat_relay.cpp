// Relays a long recorded engine stream (thousands of reply deltas) from a loopback stand-in of
// the agent engine through whole chat runs, and reports the latency that the relay adds to each
// frame and the CPU time it takes.
//
//   bench_chat_relay [deltas]   (default 5000)
//
// The stand-in listens where the engine does (127.0.0.1:4271), in a network namespace of this
// benchmark's own when one can be made. Each run is one chat message as the control server's
// worker runs it: a session is made, the event stream is read through curl, the prompt is
// posted, and once the engine goes idle the project is committed. Every text delta becomes one
// frame; its latency is measured from the stand-in's write of the delta's event line to the
// read of its frame from the response pipe. A second run adds what a working agent streams
// beside the reply (reasoning, tool calls and their statuses, events of another session).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/stream_frames.h"
#include "platform/files.h"
#include "platform/http/http_server.h"
#include "platform/process.h"
#include "publish/chat/relay.h"
#include "publish/state.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::cpu_seconds;
using bench::micros;
using nlohmann::json;

constexpr int ENGINE_PORT = 4271;
constexpr const char* SESSION = "ses_bench";
constexpr const char* REPLY = "msg_bench_reply";

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Moves this process into a network namespace of its own with loopback up, so that the
// engine's fixed port is free whatever runs on the machine. Must run before any thread starts.
bool own_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  auto up = platform::run({.program = "ip", .args = {"link", "set", "lo", "up"}});
  return up && up->ok();
}

std::string event_line(const std::string& type, json properties) {
  properties["sessionID"] = properties.value("sessionID", SESSION);
  return "data: " + json{{"properties", std::move(properties)}, {"type", type}}.dump() + "\n\n";
}

// A recorded engine stream: its lines, and which of them carry a reply delta.
struct Recording {
  std::vector<std::string> lines;
  std::vector<size_t> delta_lines;  // indexes into lines, in order
};

Recording record(size_t deltas, bool busy_agent) {
  Recording r;
  r.lines.push_back("data: {\"properties\":{},\"type\":\"server.connected\"}\n\n");
  r.lines.push_back(event_line("session.status", {{"status", {{"type", "busy"}}}}));
  r.lines.push_back(event_line("message.updated", {{"info", {{"id", REPLY}, {"role", "assistant"}}}}));
  std::string text;
  for (size_t i = 0; i < deltas; ++i) {
    std::string piece = "word" + std::to_string(i) + " ";
    text += piece;
    if (busy_agent && i % 50 == 0) {
      r.lines.push_back(event_line("message.part.delta", {{"delta", "thinking " + std::to_string(i) + ". "},
                                                          {"field", "reasoning"},
                                                          {"messageID", REPLY},
                                                          {"partID", "prt_think"}}));
      std::string call = "call_" + std::to_string(i);
      json input = {{"filePath", "/p/src/file" + std::to_string(i) + ".js"}};
      for (const char* status : {"pending", "running", "running", "completed"}) {
        json part = {{"callID", call},
                     {"messageID", REPLY},
                     {"state", {{"input", input}, {"status", status}}},
                     {"tool", "edit"},
                     {"type", "tool"}};
        r.lines.push_back(event_line("message.part.updated", {{"part", part}}));
      }
      r.lines.push_back(event_line("message.part.delta", {{"delta", "not ours"},
                                                          {"field", "text"},
                                                          {"messageID", "msg_other"},
                                                          {"partID", "prt_other"},
                                                          {"sessionID", "ses_other"}}));
    }
    r.delta_lines.push_back(r.lines.size());
    r.lines.push_back(event_line("message.part.delta",
                                 {{"delta", piece}, {"field", "text"}, {"messageID", REPLY}, {"partID", "prt_text"}}));
  }
  json whole = {{"id", "prt_text"}, {"messageID", REPLY}, {"text", text}, {"type", "text"}};
  r.lines.push_back(event_line("message.part.updated", {{"part", whole}}));
  r.lines.push_back(event_line("session.status", {{"status", {{"type", "idle"}}}}));
  r.lines.push_back(event_line("session.idle", json::object()));
  return r;
}

// The stand-in engine: makes the session, takes the prompt, and plays the recording on the
// event stream once the prompt has come, noting when each line was written.
class ReplayEngine {
 public:
  explicit ReplayEngine(const Recording& recording) : recording_(recording), written_(recording.lines.size()) {
    auto created = platform::http::Server::create("127.0.0.1", ENGINE_PORT);
    if (!created) {
      std::fprintf(stderr, "engine stand-in on port %d: %s\n", ENGINE_PORT, created.error().c_str());
      std::exit(1);
    }
    server_ = std::move(*created);
    serving_ = std::thread([this] { server_->serve([this](auto& request) { return respond(request); }); });
  }
  ~ReplayEngine() {
    if (writer_.joinable()) writer_.join();
    server_->stop();
    serving_.join();
  }
  Clock::time_point written(size_t line) const { return written_[line]; }

 private:
  platform::http::Response respond(platform::http::Request& request) {
    request.read_body(SIZE_MAX);
    auto json_answer = [](std::string body) {
      return platform::http::Response{200, {{"Content-Type", "application/json"}}, std::move(body)};
    };
    if (request.method == "POST" && request.target.starts_with("/session?")) {
      return json_answer(json{{"id", SESSION}}.dump());
    }
    if (request.method == "POST" && request.target == std::string("/session/") + SESSION + "/message") {
      {
        std::lock_guard lock(mutex_);
        prompted_ = true;
      }
      prompt_came_.notify_all();
      return json_answer("{}");
    }
    if (request.method == "GET" && request.target.starts_with("/event?")) return play();
    return {404, {}, std::string("not found")};
  }

  platform::http::Response play() {
    int fds[2];
    if (::pipe(fds) != 0) return {500, {}, std::string("pipe")};
    writer_ = std::thread([this, fd = fds[1]] {
      platform::write_all(fd, recording_.lines[0]);
      {
        std::unique_lock lock(mutex_);
        prompt_came_.wait(lock, [this] { return prompted_; });
      }
      for (size_t i = 1; i < recording_.lines.size(); ++i) {
        written_[i] = Clock::now();
        if (!platform::write_all(fd, recording_.lines[i])) break;  // the relay has finished
        // A model writes a few hundred tokens a second; a short pause keeps deltas apart.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      ::close(fd);
    });
    return {200, {{"Content-Type", "text/event-stream"}}, platform::http::StreamBody{fds[0]}};
  }

  const Recording& recording_;
  std::vector<Clock::time_point> written_;
  std::unique_ptr<platform::http::Server> server_;
  std::thread serving_;
  std::thread writer_;
  std::mutex mutex_;
  std::condition_variable prompt_came_;
  bool prompted_ = false;
};

struct Run {
  std::vector<bench::Frame> frames;
  double relay_cpu = 0;     // the worker thread that relays
  double process_cpu = 0;   // this process: worker, stand-in and reader
  double children_cpu = 0;  // curl for each engine call, git for the commit
};

// One chat message through the worker that the control server starts for POST /api/chat.
Run relay(const std::string& project) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  Run run;
  double process_before = cpu_seconds(RUSAGE_SELF);
  double children_before = cpu_seconds(RUSAGE_CHILDREN);
  std::thread worker([&] {
    double before = thread_cpu_seconds();
    publish::chat_thread({.text = "relay replay", .session_id = std::nullopt, .project = project, .fd = fds[1]});
    run.relay_cpu = thread_cpu_seconds() - before;
  });
  run.frames = bench::read_frames(fds[0]);
  worker.join();
  ::close(fds[0]);
  run.process_cpu = cpu_seconds(RUSAGE_SELF) - process_before;
  run.children_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before;
  return run;
}

bool replay(const std::string& name, size_t count, bool busy_agent) {
  Recording recording = record(count, busy_agent);
  ReplayEngine engine(recording);
  Run run = relay(name);

  std::vector<Clock::duration> latency;
  auto type_of = [](const bench::Frame& frame) { return json::parse(frame.event, nullptr, false).value("type", ""); };
  for (const auto& frame : run.frames) {
    if (type_of(frame) == "text" && latency.size() < count) {
      latency.push_back(frame.read_at - engine.written(recording.delta_lines[latency.size()]));
    }
  }
  bool ended = !run.frames.empty() && type_of(run.frames.back()) == "idle";
  if (latency.size() != count || !ended) {
    std::fprintf(stderr, "%s: %zu of %zu text frames; last frame: %s\n", name.c_str(), latency.size(), count,
                 run.frames.empty() ? "none" : run.frames.back().event.c_str());
    return false;
  }
  std::sort(latency.begin(), latency.end());
  double sum = 0;
  for (auto d : latency) sum += micros(d);
  std::printf("%s: %zu engine lines, %zu text deltas -> %zu frames\n", name.c_str(), recording.lines.size(), count,
              run.frames.size());
  std::printf("  added latency per frame (engine line written -> frame read): mean %.1f us, median %.1f us, "
              "p99 %.1f us, max %.1f us\n",
              sum / count, micros(latency[count / 2]), micros(latency[count * 99 / 100]), micros(latency.back()));
  std::printf("  CPU: relay thread %.3f s (%.2f us per engine line); this process %.3f s (stand-in and reader "
              "included); children %.3f s (curl, git)\n",
              run.relay_cpu, run.relay_cpu * 1e6 / recording.lines.size(), run.process_cpu, run.children_cpu);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  if (count == 0) count = 1;
  if (!own_network()) std::printf("(no network namespace of its own: using the machine's port %d)\n", ENGINE_PORT);
  std::string pattern = (fs::temp_directory_path() / "sorvanel-bench-XXXXXX").string();
  fs::path data = mkdtemp(pattern.data());
  publish::DATA_DIR.set(data);

  bool ok = replay("reply only", count, false) && replay("busy agent", count, true);
  fs::remove_all(data);
  return ok ? 0 : 1;
}
