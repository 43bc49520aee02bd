// POST /api/chat through the real control server against the real pinned engine, started by
// the program's own code (confined, with the password of its start), whose provider points at a
// loopback fake of the model service: the whole chat runs offline, from the session to the
// commit, and goes on in the same session.
#include <algorithm>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "lib/engine.h"
#include "platform/files.h"
#include "publish/state.h"
#include "support/control_server.h"
#include "support/event_frames.h"
#include "support/fake_chat_service.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/real_engine.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeChatService;

constexpr const char* USER_TEXT = "Add an about page";
const std::vector<std::string> REPLY = {"Your about page", " is ready", "."};
constexpr const char* NEXT_TEXT = "Which pages are there now?";
const std::vector<std::string> NEXT_REPLY = {"index.html", " and about.html."};

test_support::HttpResult post_chat(const json& body) {
  return test_support::http({.method = "POST", .target = "/api/chat", .body = body.dump()});
}

std::vector<json> text_frames(const std::vector<std::string>& pieces) {
  std::vector<json> frames;
  for (const auto& piece : pieces) frames.push_back({{"delta", piece}, {"type", "text"}});
  return frames;
}

json tool_frame(const std::string& name, const std::string& state, const json& detail) {
  return {{"callId", "call_1"}, {"detail", detail}, {"name", name}, {"state", state}, {"type", "tool"}};
}

TEST(ChatWithRealEngine, APromptReachesTheModelTheReplyStreamsBackTheProjectIsCommittedAndTheChatGoesOn) {
  const auto& server = test_support::control_server();
  const platform::AppHandle& app = *publish::APP.get();
  app.manage(std::make_shared<Engine>());

  // The model writes a page with the engine's write tool, then says it is done. The engine also
  // asks it for a title, at a moment of its own choosing.
  FakeChatService model;
  model.respond_with([](const test_support::SeenRequest& request) {
    if (request.body.contains("title generator")) return FakeChatService::spoken({"About page"});
    if (request.body.contains(NEXT_TEXT)) return FakeChatService::spoken(NEXT_REPLY);
    if (!request.body.contains("\"role\":\"tool\"")) {
      return FakeChatService::tool_call("write", {{"content", "<h1>About us</h1>\n"}, {"filePath", "about.html"}});
    }
    return FakeChatService::spoken(REPLY);
  });
  ASSERT_EQ(test_support::start_real_engine(app, server.data_dir, model.base_url() + "/v1", "provider-key"), "");

  // A project with a page already: the user's text is the prompt as it is.
  fs::path folder = server.data_dir / "projects" / "bakery";
  test_support::write_text(folder / "index.html", "<h1>Bakery</h1>\n");

  auto answer = post_chat({{"project", "Bakery"}, {"text", USER_TEXT}});
  ASSERT_EQ(answer.status, 200);
  auto frames = test_support::frames_of(answer.body);
  ASSERT_GE(frames.size(), 2u) << answer.body;

  // The session the engine made comes first; the idle frame ends the stream.
  EXPECT_EQ(frames.front()["type"], "session");
  EXPECT_TRUE(frames.front()["id"].get<std::string>().starts_with("ses_")) << frames.front();
  EXPECT_EQ(frames.back(),
            json({{"pages", {"about.html", "index.html"}}, {"preview", "/preview/bakery/"}, {"project", "bakery"}, {"type", "idle"}}));

  // Between them: the tool at work, then the reply exactly as the model streamed it, one text
  // frame per delta (the part's final full text adds nothing).
  json written = {{"content", "<h1>About us</h1>\n"}, {"filePath", "about.html"}};
  std::vector<json> expected = {
      tool_frame("Creating a file", "pending", json::object()),
      tool_frame("Creating about.html", "running", written),
      tool_frame("Creating about.html", "completed", written),
  };
  std::ranges::copy(text_frames(REPLY), std::back_inserter(expected));
  // Events that show nothing send "more" frames as news when they come slowly, as a real
  // engine's may; how many depends on its pace.
  std::vector<json> shown;
  std::ranges::copy_if(frames.begin() + 1, frames.end() - 1, std::back_inserter(shown),
                       [](const json& frame) { return frame != json{{"type", "more"}}; });
  EXPECT_EQ(shown, expected) << answer.body;

  // The prompt reached the model with the program's model id, and the provider's key.
  auto requests = model.requests();
  EXPECT_TRUE(std::ranges::any_of(requests, [](const auto& request) {
    return request.body.contains(USER_TEXT) && request.body.contains("\"model\":\"glm-5.2\"") &&
           !request.body.contains("title generator");
  }));
  for (const auto& request : requests) EXPECT_EQ(request.authorization, "Bearer provider-key");

  // The agent's file is in the project, committed with the user's text as the message.
  EXPECT_EQ(platform::read_file(folder / "about.html").value_or(""), "<h1>About us</h1>\n");
  EXPECT_EQ(test_support::git(folder, {"log", "-1", "--format=%s"}), std::string(USER_TEXT) + "\n");
  EXPECT_EQ(test_support::git(folder, {"status", "--porcelain"}), "");
  EXPECT_NE(test_support::git(folder, {"ls-files"}).find("about.html"), std::string::npos);

  // The conversation goes on in the same session: the engine gives the model the history, and
  // only the new reply comes back.
  json session = frames.front();
  auto next = post_chat({{"project", "Bakery"}, {"sessionId", session["id"]}, {"text", NEXT_TEXT}});
  std::vector<json> next_expected = {session};
  std::ranges::copy(text_frames(NEXT_REPLY), std::back_inserter(next_expected));
  next_expected.push_back(frames.back());
  EXPECT_EQ(test_support::frames_of(next.body), next_expected) << next.body;
  EXPECT_TRUE(std::ranges::any_of(model.requests(), [](const auto& request) {
    return request.body.contains(NEXT_TEXT) && request.body.contains(USER_TEXT) && request.body.contains("About us");
  }));

  stop_engine(*app.state<Engine>());
}

}  // namespace
