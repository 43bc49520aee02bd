// POST /api/chat over real HTTP with real curl, against the loopback fake engine: the relay's
// handling of engine event sequences, its end steps and its failures.
#include "publish/chat/relay.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/engine.h"
#include "platform/files.h"
#include "publish/chat/engine_calls.h"
#include "publish/dev_servers.h"
#include "publish/projects.h"
#include "publish/response.h"
#include "publish/state.h"
#include "support/command_spy.h"
#include "support/control_server.h"
#include "support/event_frames.h"
#include "support/fake_engine.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::EventScript;
using test_support::FakeEngineServer;

constexpr const char* SESSION = "ses_1";  // the fake's first session
constexpr const char* REPLY = "msg_reply";
constexpr const char* USER_TEXT = "Make a page for my bakery";
constexpr const char* SLUG = "make-a-page-for";  // the first four words of USER_TEXT

// Engine events of SESSION (payload under "properties" unless said otherwise).
std::string ev(const std::string& type, json payload, const std::string& key = "properties") {
  if (!payload.contains("sessionID")) payload["sessionID"] = SESSION;
  return FakeEngineServer::event(type, payload, key);
}
std::string assistant(const std::string& id = REPLY) {
  return ev("message.updated", {{"info", {{"id", id}, {"role", "assistant"}}}});
}
std::string delta(const std::string& text, const std::string& field = "text", const std::string& part = "prt_1",
                  const std::string& message = REPLY) {
  return ev("message.part.delta", {{"delta", text}, {"field", field}, {"messageID", message}, {"partID", part}});
}
std::string part(json fields) { return ev("message.part.updated", {{"part", std::move(fields)}}); }
std::string text_part(const std::string& text, const std::string& id = "prt_1", const std::string& message = REPLY) {
  return part({{"id", id}, {"messageID", message}, {"text", text}, {"type", "text"}});
}
std::string tool(const std::string& call, const std::string& name, const std::string& status, json input) {
  return part({{"callID", call}, {"state", {{"input", std::move(input)}, {"status", status}}}, {"tool", name}, {"type", "tool"}});
}
const std::string IDLE = ev("session.idle", json::object());

json session_frame(const std::string& id = SESSION) { return {{"id", id}, {"type", "session"}}; }
json text_frame(const std::string& text) { return {{"delta", text}, {"type", "text"}}; }
json reasoning_frame(const std::string& text) { return {{"delta", text}, {"type", "reasoning"}}; }
json error_frame(const std::string& message) { return {{"message", message}, {"type", "error"}}; }

fs::path project_folder(const std::string& slug) { return test_support::control_server().data_dir / "projects" / slug; }

// The .html files in the project's folder as the test sees them now, sorted.
json pages_in(const std::string& slug) {
  std::vector<std::string> pages;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(project_folder(slug), ignored)) {
    if (entry.is_regular_file() && entry.path().extension() == ".html") pages.push_back(entry.path().filename());
  }
  std::ranges::sort(pages);
  return pages;
}
json idle_frame(const std::string& slug = SLUG) {
  return {{"pages", pages_in(slug)}, {"preview", "/preview/" + slug + "/"}, {"project", slug}, {"type", "idle"}};
}

struct Chat {
  test_support::HttpResult http;
  std::vector<json> frames;
};

Chat post_chat(const std::string& body) {
  Chat chat;
  chat.http = test_support::http({.method = "POST", .target = "/api/chat", .body = body});
  chat.frames = test_support::frames_of(chat.http.body);
  return chat;
}

Chat post_chat(const json& body) { return post_chat(body.dump()); }

// A fake engine whose password the control server's engine calls carry.
struct Engine : FakeEngineServer {
  Engine() {
    test_support::control_server();
    register_with(*publish::APP.get());
  }
};

struct SequenceCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<json> frames;  // between the session frame and the closing one
  json last = idle_frame();  // the closing frame: idle after the end steps, or an error
};

// The relay's event handling: what the shell sees for each sequence of engine events.
TEST(ChatRelay, EventSequencesGiveExactlyTheseFrames) {
  const std::vector<SequenceCase> cases = {
      {"deltas before the assistant message are dropped",
       {delta("early"), assistant(), delta("Hel"), delta("lo"), IDLE},
       {text_frame("Hel"), text_frame("lo")}},
      {"a full text after its deltas adds only what grew; a changed text comes whole",
       {assistant(), delta("Hel"), delta("lo"), text_part("Hello"), text_part("Hello!"), text_part("Bye"),
        text_part("Bye")},
       {text_frame("Hel"), text_frame("lo"), text_frame("!"), text_frame("Bye")}},
      {"reasoning deltas and parts grow on their own, apart from text",
       {assistant(), delta("Think", "reasoning"), delta("ing", "reasoning"),
        part({{"id", "prt_1"}, {"messageID", REPLY}, {"text", "Thinking more"}, {"type", "reasoning"}}),
        delta("Hi", "text", "prt_2"), delta("x", "other"), IDLE},
       {reasoning_frame("Think"), reasoning_frame("ing"), reasoning_frame(" more"), text_frame("Hi")}},
      {"a synthetic text part is never relayed, a synthetic reasoning part is",
       {assistant(),
        part({{"id", "prt_s"}, {"messageID", REPLY}, {"synthetic", true}, {"text", "system note"}, {"type", "text"}}),
        part({{"id", "prt_r"}, {"messageID", REPLY}, {"synthetic", true}, {"text", "musing"}, {"type", "reasoning"}}),
        IDLE},
       {reasoning_frame("musing")}},
      {"the user's own message echoed back is relayed only as part of the reply",
       {part({{"id", "prt_u"}, {"text", USER_TEXT}, {"type", "text"}}), assistant(),
        text_part(USER_TEXT, "prt_u", "msg_user"), part({{"id", "prt_v"}, {"text", USER_TEXT}, {"type", "text"}}),
        text_part(USER_TEXT, "prt_w", REPLY), IDLE},
       {text_frame(USER_TEXT)}},
      {"a tool call's repeated status is not relayed again",
       {assistant(), tool("call_1", "read", "pending", {{"filePath", "/p/src/App.jsx"}}),
        tool("call_1", "read", "running", {{"filePath", "/p/src/App.jsx"}}),
        tool("call_1", "read", "running", {{"filePath", "/p/src/App.jsx"}}),
        tool("call_1", "read", "completed", {{"filePath", "/p/src/App.jsx"}}),
        part({{"callID", "call_2"}, {"tool", "bash"}, {"type", "tool"}}), IDLE},
       {{{"callId", "call_1"}, {"detail", {{"filePath", "/p/src/App.jsx"}}}, {"name", "Reading App.jsx"}, {"state", "pending"}, {"type", "tool"}},
        {{"callId", "call_1"}, {"detail", {{"filePath", "/p/src/App.jsx"}}}, {"name", "Reading App.jsx"}, {"state", "running"}, {"type", "tool"}},
        {{"callId", "call_1"}, {"detail", {{"filePath", "/p/src/App.jsx"}}}, {"name", "Reading App.jsx"}, {"state", "completed"}, {"type", "tool"}},
        {{"callId", "call_2"}, {"detail", nullptr}, {"name", "Running a command"}, {"state", ""}, {"type", "tool"}}}},
      {"events of other sessions and events without a payload are ignored",
       {assistant(), ev("message.part.delta", {{"delta", "not ours"}, {"field", "text"}, {"messageID", REPLY}, {"sessionID", "ses_other"}}),
        delta("ours"), ev("session.idle", {{"sessionID", "ses_other"}}), FakeEngineServer::event({{"type", "session.idle"}}),
        FakeEngineServer::event({{"sessionID", SESSION}, {"type", "session.idle"}}), ev("session.idle", {{"sessionID", 7}}),
        ev("session.idle", {{"sessionID", SESSION}}, "other"), delta("still ours", "text", "prt_2"), IDLE},
       {text_frame("ours"), text_frame("still ours")}},
      {"an update without a part counts as a part for the end",
       {ev("message.part.updated", json::object()), IDLE, assistant(), delta("late")},
       {}},
      {"an idle before any part is ignored; a status of idle ends the run",
       {IDLE, ev("session.status", {{"status", {{"type", "idle"}}}}), assistant(), delta("done"),
        ev("session.status", {{"status", {{"type", "busy"}}}}), ev("session.status", {{"status", {{"type", "idle"}}}}),
        delta("after the end")},
       {text_frame("done")}},
      {"payloads under \"data\" count like those under \"properties\"",
       {ev("message.updated", {{"info", {{"id", REPLY}, {"role", "assistant"}}}}, "data"),
        ev("message.part.delta", {{"delta", "via data"}, {"field", "text"}, {"messageID", REPLY}, {"partID", "p"}}, "data"),
        ev("session.idle", json::object(), "data")},
       {text_frame("via data")}},
      {"a delta of another message or an empty delta sends nothing",
       {assistant(), delta("stale", "text", "prt_1", "msg_old"), delta(""), IDLE, delta("new"), IDLE},
       {text_frame("new")}},
      {"a user message update keeps the reply, another assistant message replaces it",
       {assistant(), ev("message.updated", {{"info", {{"id", "msg_u2"}, {"role", "user"}}}}), delta("one"),
        assistant("msg_second"), delta("two"), delta("two again", "text", "prt_1", "msg_second"), IDLE},
       {text_frame("one"), text_frame("two again")}},
      {"a patch part lists its files every time it comes",
       {assistant(), part({{"files", {"/p/index.html", 3, "/p/style.css"}}, {"id", "prt_p"}, {"type", "patch"}}),
        part({{"files", {"/p/index.html", 3, "/p/style.css"}}, {"id", "prt_p"}, {"type", "patch"}}),
        part({{"files", "index.html"}, {"type", "patch"}}), part({{"type", "step-finish"}}), IDLE},
       {{{"files", {"/p/index.html", "/p/style.css"}}, {"type", "patch"}},
        {{"files", {"/p/index.html", "/p/style.css"}}, {"type", "patch"}},
        {{"files", json::array()}, {"type", "patch"}}}},
      {"the agent's error ends the stream without the end steps",
       {assistant(), delta("Working"), ev("session.error", {{"error", {{"data", {{"message", "model overloaded"}}}}}}), IDLE},
       {text_frame("Working")},
       error_frame("model overloaded")},
      {"an error without a message gets the general one",
       {ev("session.error", {{"error", {{"name", "UnknownError"}}}})},
       {},
       error_frame("the agent hit an error")},
      {"lines that are not data lines or not JSON are skipped",
       {assistant(), ": heartbeat\n", "event: message\n", "data: not json\n", "data:\n", "data: [1,2]\n", "retry: 10\n",
        " data: " + json{{"properties", {{"delta", "indented"}, {"field", "text"}, {"messageID", REPLY}, {"sessionID", SESSION}}},
                         {"type", "message.part.delta"}}.dump() + "\n",
        "data:" + json{{"properties", {{"delta", "tight"}, {"field", "text"}, {"messageID", REPLY}, {"sessionID", SESSION}}},
                       {"type", "message.part.delta"}}.dump() + "  \r\n",
        delta("fine"), IDLE},
       {text_frame("tight"), text_frame("fine")}},
      {"a line that is not valid UTF-8 ends the reading as a normal end",
       {assistant(), delta("before"), "data: {\"x\":\"\xC3\x28\"}\n", delta("after"), IDLE},
       {text_frame("before")}},
      {"the end of the engine's stream is a normal end, parts or not",
       {assistant()},
       {}},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string project = "sequence-" + std::to_string(++run);
    Engine engine;  // a new engine each time, so the session is always its first one
    engine.script({.lines = c.lines});
    test_support::write_text(project_folder(project) / "index.html", "<p>made by the agent</p>");
    Chat chat = post_chat(json{{"project", project}, {"text", USER_TEXT}});
    EXPECT_EQ(chat.http.status, 200);
    std::vector<json> expected = {session_frame()};
    expected.insert(expected.end(), c.frames.begin(), c.frames.end());
    bool normal_end = c.last == idle_frame();
    expected.push_back(normal_end ? idle_frame(project) : c.last);
    EXPECT_EQ(json(chat.frames).dump(), json(expected).dump());
    EXPECT_EQ(test_support::commit_count(project_folder(project)), normal_end ? 1 : 0);
  }
}

TEST(ChatRelay, StreamHeadersAreTheTwoOfAnEventStream) {
  Engine engine;
  engine.script({.lines = {assistant(), delta("hi"), IDLE}});
  Chat chat = post_chat(json{{"text", USER_TEXT}});
  EXPECT_EQ(chat.http.status, 200);
  EXPECT_EQ(chat.http.header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(chat.http.header("Cache-Control"), "no-cache");
  EXPECT_FALSE(chat.http.header("Access-Control-Allow-Origin"));
  EXPECT_EQ(json(chat.frames).dump(), json({session_frame(), text_frame("hi"), idle_frame()}).dump());
}

TEST(ChatRelay, EngineDownWithoutSessionGivesExactlyOneErrorFrame) {
  test_support::control_server();
  Chat chat = post_chat(json{{"project", "down"}, {"text", USER_TEXT}});
  EXPECT_EQ(chat.http.status, 200);
  EXPECT_EQ(chat.http.body, "data: {\"message\":\"could not start a session\",\"type\":\"error\"}\n\n");
  EXPECT_EQ(test_support::commit_count(project_folder("down")), 0);
}

TEST(ChatRelay, EngineDownWithSessionGivenStillEndsWithTheEndSteps) {
  test_support::control_server();
  test_support::write_text(project_folder("down-again") / "index.html", "<p>made earlier</p>");
  Chat chat = post_chat(json{{"project", "Down Again"}, {"sessionId", "ses_given"}, {"text", USER_TEXT}});
  EXPECT_EQ(json(chat.frames).dump(), json({session_frame("ses_given"), idle_frame("down-again")}).dump());
  EXPECT_EQ(test_support::commit_count(project_folder("down-again")), 1);
}

TEST(ChatRelay, AnEngineThatTakesTheCallButNeverAnswersIsGivenUp) {
  Engine engine;
  engine.stall();  // as an engine still starting up may do
  auto limits = publish::engine_limits();
  limits.create_session = 2s;  // stands for the 30 s of a real run
  publish::set_engine_limits(limits);
  Chat chat = post_chat(json{{"project", "hung"}, {"text", USER_TEXT}});
  EXPECT_EQ(chat.http.body, "data: {\"message\":\"could not start a session\",\"type\":\"error\"}\n\n");
  EXPECT_EQ(engine.calls().size(), 1u);
  EXPECT_TRUE(test_support::no_child_named("curl"));
}

TEST(ChatRelay, CurlMissingForTheEventStreamGivesTheSystemsReason) {
  test_support::control_server();
  test_support::TempDir empty;
  std::string old_path = std::getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  Chat chat = post_chat(json{{"project", "no-curl"}, {"sessionId", "ses_given"}, {"text", USER_TEXT}});
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(json(chat.frames).dump(), json({session_frame("ses_given"), error_frame("No such file or directory")}).dump());
}

TEST(ChatRelay, EveryEngineCallCarriesThePasswordButNoCommandLineDoes) {
  test_support::CommandSpy spy({"curl"});
  Engine engine;
  engine.script({.lines = {assistant(), delta("hi"), IDLE}});
  post_chat(json{{"project", "Secret Project"}, {"text", USER_TEXT}});
  std::string folder = project_folder("secret-project").string();
  std::string directory = "directory=" + publish::urlencode(folder);

  auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::string> targets;
  for (const auto& call : calls) targets.push_back(call.method + " " + call.target);
  std::sort(targets.begin(), targets.end());  // the prompt and the stream race each other
  EXPECT_EQ(targets, (std::vector<std::string>{"GET /event?" + directory, "POST /session/ses_1/message",
                                               "POST /session?" + directory}));
  for (const auto& call : calls) EXPECT_EQ(call.authorization, "Basic b3BlbmNvZGU6ZmFrZS1lbmdpbmUtcGFzc3dvcmQ=") << call.target;
  ASSERT_FALSE(spy.calls().empty());
  EXPECT_EQ(spy.log().find(engine.password()), std::string::npos) << spy.log();

  auto usage = test_support::http_get("/api/session-stats");
  EXPECT_EQ(engine.calls().back().target, "/session");
  EXPECT_EQ(engine.calls().back().authorization, "Basic b3BlbmNvZGU6ZmFrZS1lbmdpbmUtcGFzc3dvcmQ=");
  EXPECT_EQ(spy.log().find(engine.password()), std::string::npos);
}

TEST(ChatRelay, AWrongPasswordIsRefusedLikeAnEngineThatIsDown) {
  Engine engine;
  publish::APP.get()->state<::Engine>()->password = "not-the-password";
  Chat chat = post_chat(json{{"project", "refused"}, {"text", USER_TEXT}});
  EXPECT_EQ(chat.http.body, "data: {\"message\":\"could not start a session\",\"type\":\"error\"}\n\n");
  ASSERT_EQ(engine.calls().size(), 1u);
  EXPECT_TRUE(engine.prompts().empty());
}

TEST(ChatRelay, AnEmptyFolderGetsTheScaffoldPromptFirst) {
  test_support::control_server();
  test_support::write_text(project_folder("has-page") / "index.html", "<h1>Hi</h1>");
  test_support::write_text(project_folder("has-package") / "package.json", "{}");
  std::vector<std::string> prompts;
  for (const char* project : {"empty-one", "has-page", "has-package"}) {
    Engine engine;
    engine.script({.lines = {assistant(), delta("ok"), IDLE}});
    post_chat(json{{"project", project}, {"text", "Add a menu"}});
    auto posted = engine.prompts();
    prompts.insert(prompts.end(), posted.begin(), posted.end());
  }
  EXPECT_EQ(prompts, (std::vector<std::string>{std::string(publish::SCAFFOLD_TEXT) + "\n\nAdd a menu", "Add a menu",
                                               "Add a menu"}));
  EXPECT_TRUE(std::string(publish::SCAFFOLD_TEXT).starts_with("You are working in an empty project directory."));
  EXPECT_TRUE(std::string(publish::SCAFFOLD_TEXT).ends_with("After scaffolding, build what the user asked for:"));
}

// The engine echoes what was posted as a part of the user's own message, before it announces
// the reply. For an empty folder that is the scaffold text with the user's words: the user must
// not see those instructions as if the agent had written them.
TEST(ChatRelay, TheEchoOfTheScaffoldPromptIsNotShownAsTheAgentsText) {
  Engine engine;
  std::string posted = std::string(publish::SCAFFOLD_TEXT) + "\n\n" + USER_TEXT;
  engine.script({.lines = {part({{"id", "prt_u"}, {"text", posted}, {"type", "text"}}),
                           text_part(posted, "prt_u", "msg_user"), assistant(), delta("Scaffolding"),
                           text_part(posted, "prt_u", "msg_user"), IDLE}});
  Chat chat = post_chat(json{{"project", "fresh-app"}, {"text", USER_TEXT}});
  EXPECT_EQ(engine.prompts(), std::vector<std::string>{posted});
  EXPECT_EQ(json(chat.frames).dump(),
            json({session_frame(), text_frame("Scaffolding"), idle_frame("fresh-app")}).dump());
}

TEST(ChatRelay, TheSessionIdContinuesTheConversationAcrossTwoMessages) {
  Engine engine;
  test_support::write_text(project_folder("talk") / "index.html", "<p>one</p>");
  engine.script({.lines = {assistant(), delta("first"), IDLE}});
  Chat first = post_chat(json{{"project", "talk"}, {"sessionId", nullptr}, {"text", "Hello"}});
  ASSERT_FALSE(first.frames.empty());
  std::string session = first.frames[0]["id"];
  EXPECT_EQ(session, SESSION);

  test_support::write_text(project_folder("talk") / "index.html", "<p>two</p>");
  engine.script({.lines = {assistant("msg_two"), delta("second", "text", "prt_9", "msg_two"), IDLE}});
  Chat second = post_chat(json{{"project", "talk"}, {"sessionId", session}, {"text", "And more"}});
  EXPECT_EQ(json(second.frames).dump(), json({session_frame(), text_frame("second"), idle_frame("talk")}).dump());

  int creates = 0, posts = 0;
  for (const auto& call : engine.calls()) {
    creates += call.target.starts_with("/session?");
    posts += call.target == "/session/" + session + "/message";
  }
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(engine.prompts(), (std::vector<std::string>{"Hello", "And more"}));
  EXPECT_EQ(test_support::commit_count(project_folder("talk")), 2);
}

TEST(ChatRelay, AGivenSessionIdCannotAimThePromptAtAnotherEngineAddress) {
  struct Case {
    const char* id;
    const char* posted;  // the prompt's target
  };
  const Case cases[] = {
      {"ses_Ab9", "/session/ses_Ab9/message"},
      {"../../config?x=[1-3]", "/session/..%2F..%2Fconfig%3Fx%3D%5B1-3%5D/message"},
      {"{a,b}#frag", "/session/%7Ba%2Cb%7D%23frag/message"},
  };
  for (const Case& c : cases) {
    Engine engine;
    engine.continue_session(c.id);
    engine.script({.lines = {assistant(), delta("ok"), IDLE}});  // events of another session: the run ends with them
    Chat chat = post_chat(json{{"project", "aimed"}, {"sessionId", c.id}, {"text", "Hi"}});
    EXPECT_EQ(json(chat.frames).dump(), json({session_frame(c.id), idle_frame("aimed")}).dump()) << c.id;
    std::vector<std::string> posts;
    for (const auto& call : engine.calls()) {
      if (call.method == "POST") posts.push_back(call.target);
    }
    EXPECT_EQ(posts, std::vector<std::string>{c.posted}) << c.id;
  }
}

// A session id that names no session of the engine gets the error frame at once: no stream is
// opened, nothing is posted, nothing is committed.
TEST(ChatRelay, ASessionIdThatNamesNoSessionAnswersTheErrorFrameAtOnce) {
  for (const char* id : {"..", ".", "ses_gone", "ses_1"}) {
    Engine engine;
    test_support::write_text(project_folder("lost") / "index.html", "<p>page</p>");
    Chat chat = post_chat(json{{"project", "lost"}, {"sessionId", id}, {"text", USER_TEXT}});
    EXPECT_EQ(json(chat.frames).dump(), json({error_frame("could not continue that session")}).dump()) << id;
    for (const auto& call : engine.calls()) {
      EXPECT_EQ(call.method, "GET") << id << " " << call.target;
      EXPECT_TRUE(call.target.starts_with("/session/")) << id << " " << call.target;
    }
    EXPECT_EQ(test_support::commit_count(project_folder("lost")), 0) << id;
  }
}

// The agent works only in a real folder directly inside the projects folder: a name too long
// for a folder, or a project folder that is a link out (which the agent can make), answers the
// error frame before the engine hears of it, and nothing is written where the link leads.
TEST(ChatRelay, AProjectFolderThatCannotBeMadeOrLeadsOutAnswersTheErrorFrame) {
  Engine engine;
  test_support::TempDir outside;  // stands for the user's home
  test_support::write_text(outside / ".bashrc", "# the user's own\n");
  test_support::write_text(outside / "package.json", "{}");
  fs::create_directory_symlink(outside.path(), project_folder("evil"));
  for (const std::string& project : {std::string(5000, 'a'), std::string("evil"), std::string("Evil")}) {
    for (const json& session : {json(nullptr), json("ses_1")}) {
      Chat chat = post_chat(json{{"project", project}, {"sessionId", session}, {"text", USER_TEXT}});
      EXPECT_EQ(json(chat.frames).dump(), json({error_frame(std::string(publish::PROJECT_FOLDER_FAILED))}).dump())
          << project.substr(0, 10);
    }
  }
  EXPECT_TRUE(engine.calls().empty());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(outside.path())) left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".bashrc", "package.json"}));
}

// The engine starts listening for a stream's events only when it greets the stream; a prompt
// posted earlier would be answered while the relay hears nothing.
TEST(ChatRelay, ThePromptWaitsUntilTheEngineListensToTheStream) {
  Engine engine;
  engine.greet_after(std::chrono::milliseconds(1500));
  engine.continue_session(SESSION);
  engine.script({.lines = {assistant(), delta("heard"), IDLE}});
  Chat chat = post_chat(json{{"project", "slow-engine"}, {"sessionId", SESSION}, {"text", USER_TEXT}});
  EXPECT_EQ(json(chat.frames).dump(),
            json({session_frame(), text_frame("heard"), idle_frame("slow-engine")}).dump());
}

// Events of the agent at work that show nothing still reach the shell as news, at most once
// a second; quick ones add no frame.
TEST(ChatRelay, EventsThatShowNothingStillCountAsNews) {
  Engine engine;
  engine.script({.lines = {assistant(), delta("writing"), assistant(), assistant(), IDLE}, .pause = 1300ms});
  Chat chat = post_chat(json{{"project", "busy-agent"}, {"text", USER_TEXT}});
  json more = {{"type", "more"}};
  EXPECT_EQ(json(chat.frames).dump(),
            json({session_frame(), text_frame("writing"), more, more, idle_frame("busy-agent")}).dump());
}

TEST(ChatRelay, ABodyThatIsNotJsonStartsANewSessionWithAnEmptyMessage) {
  Engine engine;
  engine.script({.lines = {assistant(), delta("?"), IDLE}});
  Chat chat = post_chat(std::string("this is not json"));
  EXPECT_EQ(json(chat.frames).dump(), json({session_frame(), text_frame("?"), idle_frame("site")}).dump());
  ASSERT_EQ(engine.prompts().size(), 1u);
  EXPECT_EQ(engine.prompts()[0], std::string(publish::SCAFFOLD_TEXT) + "\n\n");
}

TEST(ChatRelay, AWebProjectGetsItsGitignoreAndAnExistingOneIsKept) {
  test_support::control_server();
  test_support::write_text(project_folder("web") / "package.json", R"({"name":"web"})");
  test_support::write_text(project_folder("kept") / "package.json", R"({"name":"kept"})");
  test_support::write_text(project_folder("kept") / ".gitignore", "secrets/\n");
  test_support::write_text(project_folder("failed") / "package.json", R"({"name":"failed"})");
  for (const char* project : {"web", "kept", "failed"}) {
    Engine engine;
    std::string end = project == std::string("failed") ? ev("session.error", json::object()) : IDLE;
    engine.script({.lines = {assistant(), delta("ok"), end}});
    post_chat(json{{"project", project}, {"text", "Style it"}});
  }

  EXPECT_EQ(platform::read_file(project_folder("web") / ".gitignore").value_or(""), "node_modules/\ndist/\n");
  EXPECT_EQ(test_support::git(project_folder("web"), {"ls-files"}), ".gitignore\npackage.json\n");
  EXPECT_EQ(test_support::git(project_folder("web"), {"log", "--format=%s"}), "Style it\n");
  EXPECT_EQ(platform::read_file(project_folder("kept") / ".gitignore").value_or(""), "secrets/\n");
  EXPECT_FALSE(fs::exists(project_folder("failed") / ".gitignore"));
}

TEST(ChatRelay, APromptOf300KilobytesReachesTheEngineWhole) {
  Engine engine;
  test_support::write_text(project_folder("big") / "index.html", "<p>page</p>");
  std::string text;
  while (text.size() < 300 * 1024) text += "Line of a long request with \"quotes\", \\ and \xC3\xA9.\n";
  engine.script({.lines = {assistant(), delta("read it"), IDLE}});
  Chat chat = post_chat(json{{"project", "big"}, {"text", text}});
  EXPECT_EQ(json(chat.frames).dump(), json({session_frame(), text_frame("read it"), idle_frame("big")}).dump());
  ASSERT_EQ(engine.prompts().size(), 1u);
  EXPECT_TRUE(engine.prompts()[0] == text) << "the prompt arrived changed";
}

TEST(ChatRelay, AWebProjectWithADevScriptEndsWithItsDevelopmentServersAddress) {
  Engine engine;
  fs::path folder = project_folder("live-app");
  test_support::write_text(folder / "package.json", R"({"scripts":{"dev":"node dev.js"}})");
  test_support::write_text(folder / "node_modules/.keep", "");  // installed already
  test_support::write_text(folder / "dev.js",
                           "const server = require('http').createServer((q, r) => r.end('live-app'));\n"
                           "server.listen(0, '127.0.0.1', () => console.log('  Local:   http://localhost:' + "
                           "server.address().port + '/'));\n");
  engine.script({.lines = {assistant(), delta("scaffolded"), IDLE}});
  Chat chat = post_chat(json{{"project", "live-app"}, {"text", "Start it"}});
  ASSERT_EQ(chat.frames.size(), 3u);
  std::string preview = chat.frames[2].value("preview", "");
  EXPECT_TRUE(preview.starts_with("http://localhost:")) << preview;
  EXPECT_EQ(chat.frames[2], json({{"pages", json::array()}, {"preview", preview}, {"project", "live-app"}, {"type", "idle"}}));
  if (preview.starts_with("http://localhost:")) {
    EXPECT_EQ(test_support::http_get("/", std::stoi(preview.substr(preview.rfind(':') + 1))).body, "live-app");
  }
  EXPECT_EQ(test_support::git(folder, {"ls-files"}), ".gitignore\ndev.js\npackage.json\n");
  publish::stop_dev_servers();
  EXPECT_TRUE(test_support::no_process_left_in(folder));
}

// Reads the chat stream until a frame holds `marker`, then hands control to `then`; gives the
// whole body when `keep_reading`, else leaves at once.
std::string read_until(const json& body, const std::string& marker, const std::function<void()>& then,
                       bool keep_reading) {
  std::string received;
  bool seen = false;
  test_support::http_stream({.method = "POST", .target = "/api/chat", .body = body.dump()},
                            [&](const std::string& chunk) {
                              received += chunk;
                              if (!seen && received.find(marker) != std::string::npos) {
                                seen = true;
                                then();
                                return keep_reading;
                              }
                              return true;
                            });
  return received;
}

TEST(ChatRelay, AClientThatLeavesMidStreamStillGetsItsCommit) {
  Engine engine;
  test_support::write_text(project_folder("left") / "index.html", "<p>page</p>");
  engine.script({.lines = {assistant(), delta("first"), delta("second"), delta("third"), IDLE}, .pause = 300ms});
  read_until(json{{"project", "left"}, {"text", USER_TEXT}}, "first", [] {}, false);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (test_support::commit_count(project_folder("left")) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(test_support::commit_count(project_folder("left")), 1);
  EXPECT_TRUE(test_support::no_child_named("curl"));
}

TEST(ChatRelay, AnEngineThatDiesMidStreamEndsTheRunAndLeavesNoCurl) {
  Engine engine;
  test_support::write_text(project_folder("died") / "index.html", "<p>page</p>");
  engine.script({.lines = {assistant(), delta("first")}, .hold_open = true});
  std::string body = read_until(json{{"project", "died"}, {"text", USER_TEXT}}, "first", [&] { engine.die(); }, true);
  EXPECT_EQ(json(test_support::frames_of(body)).dump(),
            json({session_frame(), text_frame("first"), idle_frame("died")}).dump());
  EXPECT_EQ(test_support::commit_count(project_folder("died")), 1);
  EXPECT_TRUE(test_support::no_child_named("curl"));
}

TEST(ChatRelay, AnEngineThatNeverGoesIdleIsLeftAtTheStreamsTimeLimit) {
  Engine engine;
  auto limits = publish::engine_limits();
  limits.event_stream = 2s;  // stands for the 600 s of a real run
  publish::set_engine_limits(limits);
  test_support::write_text(project_folder("endless") / "index.html", "<p>page</p>");
  engine.script({.lines = {assistant(), delta("thinking")}, .hold_open = true});
  Chat chat = post_chat(json{{"project", "endless"}, {"text", USER_TEXT}});
  EXPECT_EQ(json(chat.frames).dump(), json({session_frame(), text_frame("thinking"), idle_frame("endless")}).dump());
  EXPECT_EQ(test_support::commit_count(project_folder("endless")), 1);
  EXPECT_TRUE(test_support::no_child_named("curl"));
}

TEST(ChatRelay, AnErrorEndLeavesNoCurlBehind) {
  Engine engine;
  engine.script({.lines = {assistant(), ev("session.error", json::object())}, .hold_open = true});
  Chat chat = post_chat(json{{"project", "broke"}, {"text", USER_TEXT}});
  EXPECT_EQ(json(chat.frames).dump(), json({session_frame(), error_frame("the agent hit an error")}).dump());
  EXPECT_TRUE(test_support::no_child_named("curl"));
}

}  // namespace
