#include "publish/builder/make_stream.h"

#include <chrono>
#include <csignal>
#include <poll.h>
#include <unistd.h>

#include "auth/auth.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "publish/builder/edits.h"
#include "publish/builder/model_stream.h"
#include "publish/builder/progress.h"
#include "publish/builder/prompts.h"
#include "publish/builder/settings.h"
#include "publish/builder/white_space.h"
#include "publish/chat/chat_stream.h"
#include "publish/grounding/grounding.h"
#include "publish/projects.h"
#include "publish/request_utils.h"
#include "publish/state.h"

namespace publish {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAllowedModels[] = {
    "mistral-small-3.2-24b-instruct-2506",
    "devstral-2-123b-instruct-2512",
    "mistral-medium-3.5-128b",
    "glm-5.2",
    "qwen3.5-397b-a17b",
    "kimi-k2.6",
    "kimi-k2.7-code",
    "deepseek-v4-pro",
};

constexpr std::string_view kDoneNew = "Done \xE2\x9C\xA6 It's on the right. Tell me what to change, or hit Publish & share.";
constexpr std::string_view kDoneUpdated = "Updated \xE2\x9C\xA6 Take a look on the right \xE2\x80\x94 anything else to change?";
constexpr std::string_view kNoCredentials = "sign in to Sorvanel (or set a Scaleway key) to build";
constexpr std::string_view kEmptyPage = "the model returned an empty page";
constexpr std::string_view kStalled = "the model stopped answering";
constexpr std::string_view kBrokeOff = "the model's answer broke off";
constexpr std::string_view kTooLarge = "the model's answer was too long, so it was cut off";
// The longest time a streaming answer goes without a frame to the shell.
constexpr auto kNewsGap = std::chrono::seconds(1);

using make_page_stream_::send_err;

// The variable's value when it is set to valid text (possibly empty).
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !platform::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The error message of a JSON error document, when the text is one.
std::optional<std::string> error_document_message(std::string_view text) {
  auto parsed = nlohmann::json::parse(platform::trim_white(text), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto error = parsed.find("error");
  if (error == parsed.end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

// What the streamed request left behind once curl has ended.
struct Streamed {
  std::string answer;
  StreamResult stream;
  int curl_exit = 0;
};

// Whether the shell has closed the build's stream: the pipe's read end is gone.
bool shell_gone(int out) {
  pollfd watched{out, 0, 0};
  return ::poll(&watched, 1, 0) > 0 && watched.revents != 0;
}

std::expected<Streamed, std::string> stream_answer(const ModelEndpoint& endpoint, std::string body, int out) {
  platform::Command curl = chat_command(endpoint, std::move(body), true);
  curl.err = platform::Stream::inherit;
  auto child = platform::spawn(curl);
  if (!child) return std::unexpected(child.error());

  MakeProgress progress;
  auto last_frame = std::chrono::steady_clock::now();
  auto emit = [out, &last_frame](const nlohmann::json& event) {
    chat_stream::send(out, event);
    last_frame = std::chrono::steady_clock::now();
  };
  // Most of the page adds neither words nor a stage; a piece of it still tells the shell
  // that the model is writing, at most once per gap so that a fast stream sends few frames.
  auto on_delta = [&](std::string_view delta) {
    progress.on_delta(delta, emit);
    if (std::chrono::steady_clock::now() - last_frame >= kNewsGap) emit({{"t", "more"}, {"v", progress.answer().size()}});
  };
  Streamed streamed;
  streamed.stream = read_model_stream(child->out, builder_settings::limits(), on_delta, out);
  ::close(child->out);
  // Once the answer is read, curl has nothing more to give: a service that keeps the
  // connection open must not hold the build.
  if (streamed.stream.end != StreamEnd::end_of_output) ::kill(child->pid, SIGKILL);
  streamed.curl_exit = platform::wait_child(child->pid);
  streamed.answer = progress.answer();
  return streamed;
}

// The failure that ends the build because the stream itself went wrong, if it did.
std::optional<std::string_view> broken_stream(const Streamed& streamed) {
  switch (streamed.stream.end) {
    case StreamEnd::stalled: return kStalled;
    case StreamEnd::line_too_long: return kBrokeOff;
    case StreamEnd::too_large: return kTooLarge;
    case StreamEnd::end_of_output:
      // curl failing after part of the answer came (a reset connection, a cut transfer):
      // what arrived is not a whole page.
      if (streamed.curl_exit != 0 && !platform::trim_white(streamed.answer).empty()) return kBrokeOff;
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

namespace make_page_stream_ {
void send_err(int out, std::string_view message) {
  platform::log_line("make error: " + platform::escape_controls(message));
  chat_stream::send(out, {{"t", "error"}, {"v", std::string(message)}});
}
}  // namespace make_page_stream_

std::string allowed_model(const nlohmann::json& requested) {
  if (requested.is_string()) {
    const auto& name = requested.get_ref<const std::string&>();
    for (auto allowed : kAllowedModels) {
      if (name == allowed) return name;
    }
  }
  return std::string(DEFAULT_MAKE_MODEL);
}

std::optional<ModelEndpoint> make_credentials() {
  if (auto session = auth::load_session(data_dir())) {
    return ModelEndpoint{builder_settings::gateway_url() + "/v1/chat/completions",
                         session->token};
  }
  std::optional<std::string> key = env_text("SCALEWAY_API_KEY");
  if (!key) key = env_text("SCALEWAY_SECRET_KEY");
  if (!key || key->empty()) return std::nullopt;
  return ModelEndpoint{builder_settings::scaleway_chat_url(), *key};
}

void make_page_stream(const MakeJob& job, const std::optional<std::string>& grounding, int out) {
  const std::optional<std::string>& project = job.project;
  const std::string& text = job.text;
  const std::string& model = job.model;
  if (platform::trim_white(text).empty()) return send_err(out, "nothing to make yet");
  // A shell that left while the documents were read has stopped the build before it began.
  if (shell_gone(out)) return platform::log_line("make: stopped, the shell closed the stream");
  std::string slug = project ? slugify(*project) : slugify(white_space::first_words(text, 4));
  if (!project && job.keep_both) {
    auto free = made_free_project_folder(slug);
    if (!free) return send_err(out, PROJECT_FOLDER_FAILED);
    slug = *free;
  }
  auto made = made_project_folder(slug);
  if (!made) return send_err(out, PROJECT_FOLDER_FAILED);
  const fs::path& dir = *made;
  fs::path page_file = dir / "index.html";
  std::string system = system_prompt();

  std::string current_page;
  std::error_code ignored;
  if (project && fs::exists(page_file, ignored)) current_page = platform::read_file(page_file).value_or("");
  bool edit_mode = !platform::trim_white(current_page).empty();
  std::string user = edit_mode ? edit_message(current_page, text) : new_page_message(text) + grounding.value_or("");
  std::string streaming_model = edit_mode ? std::string(DEFAULT_MAKE_MODEL) : model;

  auto endpoint = make_credentials();
  if (!endpoint || !usable_key(endpoint->key)) return send_err(out, kNoCredentials);

  auto streamed = stream_answer(*endpoint, chat_body(system, user, streaming_model, true), out);
  if (!streamed) return send_err(out, streamed.error());
  const std::string& answer = streamed->answer;

  if (streamed->stream.end == StreamEnd::abandoned) return platform::log_line("make: stopped, the shell closed the stream");
  if (streamed->stream.model_error) return send_err(out, *streamed->stream.model_error);
  if (auto broken = broken_stream(*streamed)) return send_err(out, *broken);
  if (platform::trim_white(answer).empty()) {
    if (auto message = error_document_message(streamed->stream.side_text)) return send_err(out, *message);
  }

  std::optional<std::string> page;
  if (!edit_mode) {
    page = strip_fences(answer);
  } else if (answer.find("<<<<<<< SEARCH") != std::string::npos) {
    page = edit_or_rewrite(apply_search_replace(current_page, answer), system, current_page, text, model, *endpoint);
  } else if (find_ci(answer, "<!doctype") || find_ci(answer, "<html")) {
    page = strip_fences(answer);
  } else {
    page = full_rewrite(system, current_page, text, model, *endpoint);
  }
  if (!page || platform::trim_white(*page).empty()) return send_err(out, kEmptyPage);
  // A stop during the whole-page rewrite is seen here, before anything is written.
  if (shell_gone(out)) return platform::log_line("make: stopped, the shell closed the stream");

  // Written through the folder's own descriptor: a folder swapped for a link is not followed.
  auto held = held_project_folder(slug);
  if (!held) return send_err(out, PROJECT_FOLDER_FAILED);
  auto written = platform::write_file_atomic_in(*held, "index.html", *page, std::nullopt, page_file.native());
  if (!written) return send_err(out, written.error());
  commit_project(dir, text);
  chat_stream::send(out, {{"dir", platform::utf8_lossy(dir.string())},
                          {"preview", "/preview/" + slug + "/"},
                          {"project", slug},
                          {"t", "done"},
                          {"text", project ? kDoneUpdated : kDoneNew}});
}

void make_thread(MakeJob job) {
  chat_stream::run_then_close("make", "build", job.fd, [&] {
    std::optional<std::string> grounding;
    if (!job.project) {
      grounding = build_doc_grounding(job.docs);
      if (!grounding) grounding = compose_grounding(job.text);
    }
    make_page_stream(job, grounding, job.fd);
  });
}

Response make_route(const Request& request) {
  nlohmann::json body = read_json_body(request);
  if (!body.is_object()) body = nlohmann::json::object();
  MakeJob job;
  job.text = handle_::str_field(body, "text");
  if (auto project = handle_::str_field(body, "project"); !project.empty()) job.project = std::move(project);
  job.model = allowed_model(body.value("model", nlohmann::json()));
  // Moved, not copied: attached documents may be most of a large body.
  if (auto docs = body.find("docs"); docs != body.end()) job.docs = std::move(*docs);
  job.keep_both = body.value("keepBoth", nlohmann::json()) == true;

  return chat_stream::event_stream_response(cors(), [job = std::move(job)](int fd) mutable {
    job.fd = fd;
    make_thread(std::move(job));
  });
}

}  // namespace publish
