#include "publish/chat/relay.h"

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "platform/files.h"
#include "platform/line_reader.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "publish/builder/white_space.h"
#include "publish/chat/chat_stream.h"
#include "publish/chat/engine_calls.h"
#include "publish/chat/stream_state.h"
#include "publish/dev_servers.h"
#include "publish/page_list.h"
#include "publish/projects.h"
#include "publish/request_utils.h"
#include "publish/state.h"

namespace publish {

const std::string_view SCAFFOLD_TEXT =
    "You are working in an empty project directory. Scaffold a new web app here using **Vite + React** (e.g. "
    "`npm create vite@latest . -- --template react`), then install dependencies. The app MUST build to static files "
    "in `dist/` via `npm run build` (don't add a server/backend). Do NOT start a dev server or run `npm run dev` "
    "\xE2\x80\x94 Sorvanel runs the live preview for you. After scaffolding, build what the user asked for:";

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A line of the event stream longer than this is skipped rather than held in memory.
constexpr size_t MAX_EVENT_LINE = size_t{64} << 20;
// How long past curl's own time limit the relay waits for its output to end.
constexpr std::chrono::seconds STREAM_GRACE{5};
// How long the prompt waits for the engine to greet the event stream.
constexpr std::chrono::seconds SUBSCRIBE_WAIT{10};
// The longest time the agent's events go without a frame to the shell.
constexpr std::chrono::seconds NEWS_GAP{1};

constexpr std::string_view GITIGNORE = "node_modules/\ndist/\n";

bool can_examine(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// The event-stream child, stopped and reaped when the relay is done with it, on every path.
class EventStream {
 public:
  explicit EventStream(platform::Child child) : child_(child) {}
  ~EventStream() { stop(); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  int out() const { return child_.out; }

  void stop() {
    if (child_.pid <= 0) return;
    if (child_.out >= 0) ::close(child_.out);
    ::kill(child_.pid, SIGKILL);  // a child that has ended already is only reaped
    platform::wait_child(child_.pid);
    child_ = {};
  }

 private:
  platform::Child child_;
};

// The operating system's reason why curl could not start.
std::string start_failure(const platform::Command& command, const std::string& error) {
  if (auto why = platform::unstartable(command.program)) return *why;
  std::string prefix = "could not start " + command.program + ": ";
  return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

std::expected<void, std::string> start_post_thread(std::string prompt, std::string session_id) {
  return platform::spawn_thread(
      [prompt = std::move(prompt), session_id = std::move(session_id)] { post_prompt(prompt, session_id); });
}

// Posts the prompt, then relays the event lines until the run is over; false when the agent
// reported an error.
bool relay_events(EventStream& stream, const std::string& session_id, const std::string& text,
                  const std::string& prompt, int out) {
  chat_stream::StreamState state{.session_id = session_id, .user_text = text, .prompt = prompt};
  std::chrono::steady_clock::time_point last_frame;
  auto emit = [out, &last_frame](const json& event) {
    chat_stream::send(out, event);
    last_frame = std::chrono::steady_clock::now();
  };
  auto deadline = std::chrono::steady_clock::now() + engine_limits().event_stream + STREAM_GRACE;
  platform::LineReader reader(stream.out(), {.max_line = MAX_EVENT_LINE, .deadline = deadline});
  // The engine greets a stream once it listens for the folder's events. A prompt posted before
  // that could be answered before the relay listens, and the whole reply would be lost; an engine
  // that stays silent (or is down) still gets the prompt after a while.
  (void)reader.wait_for_bytes(SUBSCRIBE_WAIT);
  if (auto posting = start_post_thread(prompt, session_id); !posting) {
    emit({{"message", posting.error()}, {"type", "error"}});
    return false;
  }
  std::string line;
  last_frame = std::chrono::steady_clock::now();
  while (true) {
    auto status = reader.next(line);
    if (status == platform::LineReader::Status::too_long) continue;
    if (status != platform::LineReader::Status::line) return true;
    size_t events_before = state.session_events;
    switch (chat_stream::handle_line(state, line, emit)) {
      case chat_stream::Step::keep_reading:
        // The agent at work sends events that show nothing (a tool's input growing, say); they
        // still tell the shell that it works, at most once per gap.
        if (state.session_events > events_before && std::chrono::steady_clock::now() - last_frame >= NEWS_GAP) {
          emit({{"type", "more"}});
        }
        break;
      case chat_stream::Step::finish: return true;
      case chat_stream::Step::fail: return false;
    }
  }
}

// After a normal end: ignore rules for a web project, the commit, the development server, and
// the idle event with the address where the result can be seen.
void finish_run(const std::string& slug, const fs::path& folder, const std::string& text, int out) {
  if (can_examine(folder / "package.json") && !can_examine(folder / ".gitignore")) {
    // Written through the folder's own descriptor: a folder swapped for a link is not followed.
    if (auto held = held_project_folder(slug)) (void)platform::write_file_atomic_in(*held, ".gitignore", GITIGNORE);
  }
  commit_project(folder, text);
  std::string preview = ensure_dev_server(slug, folder).value_or("/preview/" + slug + "/");
  // The project's pages let the shell say truly what the preview shows and offer the pages
  // the agent added.
  chat_stream::send(out, {{"pages", project_pages(slug).value_or(std::vector<std::string>{})},
                          {"preview", preview},
                          {"project", slug},
                          {"type", "idle"}});
}

void send_error(int out, std::string_view message) {
  chat_stream::send(out, {{"message", std::string(message)}, {"type", "error"}});
}

}  // namespace

namespace chat_stream {

void chat_stream(const std::optional<std::string>& session_id, const std::optional<std::string>& project,
                 const std::string& text, int out) {
  std::string slug = project ? slugify(*project) : slugify(white_space::first_words(text, 4));
  // The agent never works in a folder that is missing or that a link leads out of the projects.
  auto made = made_project_folder(slug);
  if (!made) return send_error(out, PROJECT_FOLDER_FAILED);
  const fs::path& folder = *made;
  bool empty_folder = !can_examine(folder / "package.json") && !can_examine(folder / "index.html");

  if (session_id && check_session(*session_id, folder) == SessionCheck::unknown) {
    return send_error(out, "could not continue that session");
  }
  std::optional<std::string> session = session_id ? session_id : create_session(folder);
  if (!session) return send_error(out, "could not start a session");
  send(out, {{"id", *session}, {"type", "session"}});

  platform::Command command = event_stream_command(folder);
  auto child = platform::spawn(command);
  if (!child) return send_error(out, start_failure(command, child.error()));
  EventStream stream(*child);
  if (stream.out() < 0) {
    stream.stop();
    return send_error(out, "could not read engine events");
  }

  std::string prompt = empty_folder ? std::string(SCAFFOLD_TEXT) + "\n\n" + text : text;
  if (!relay_events(stream, *session, text, prompt, out)) return;
  stream.stop();
  finish_run(slug, folder, text, out);
}

}  // namespace chat_stream

void chat_thread(ChatJob job) {
  chat_stream::run_then_close("chat", "relay", job.fd,
                              [&] { chat_stream::chat_stream(job.session_id, job.project, job.text, job.fd); });
}

Response chat_route(const Request& request) {
  json body = read_json_body(request);
  if (!body.is_object()) body = json::object();
  ChatJob job;
  job.text = handle_::str_field(body, "text");
  if (auto session = handle_::str_field(body, "sessionId"); !session.empty()) job.session_id = std::move(session);
  if (auto project = handle_::str_field(body, "project"); !project.empty()) job.project = std::move(project);

  return chat_stream::event_stream_response({}, [job = std::move(job)](int fd) mutable {
    job.fd = fd;
    chat_thread(std::move(job));
  });
}

}  // namespace publish
