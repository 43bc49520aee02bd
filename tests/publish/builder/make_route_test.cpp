// POST /api/make over real HTTP, against a loopback fake of the chat-completions service.
#include "publish/builder/make_stream.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/files.h"
#include "platform/pdf.h"
#include "platform/process.h"
#include "publish/builder/prompts.h"
#include "publish/control_secret.h"
#include "publish/projects.h"
#include "publish/builder/settings.h"
#include "support/command_spy.h"
#include "support/control_server.h"
#include "support/event_frames.h"
#include "support/fake_chat_service.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/hostile_pdf.h"
#include "support/pdf_maker.h"
#include "support/processes.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeChatService;
using test_support::ScriptedAnswer;

// The closing text depends on whether the request names a project: without one a build ends with
// kDoneNew, even when it replaces a folder of the same slug, and with one it ends with
// kDoneUpdated, even when that project had no page yet. In these literals the space after each
// escape sequence matters, since a hex escape swallows as many hex digits as follow it.
constexpr const char* kDoneNew = "Done \xE2\x9C\xA6 It's on the right. Tell me what to change, or hit Publish & share.";
constexpr const char* kDoneUpdated = "Updated \xE2\x9C\xA6 Take a look on the right \xE2\x80\x94 anything else to change?";
constexpr const char* kPage = "<!doctype html><html><head><style>p{}</style></head><body><p>Bread</p></body></html>";
// The heading has a line to itself, so a SEARCH block holding just that line finds it. The tests
// compare the file byte for byte, final newline included.
constexpr const char* kOldPage = "<!doctype html>\n<html><body>\n<h1>Old</h1>\n</body></html>\n";

// What one POST gave back. types is built from events one for one, so the same index in both means
// the same frame.
struct Made {
  int status = 0;
  test_support::HttpResult http;
  std::vector<json> events;
  std::vector<std::string> types;  // "say", "step:writing", "done", "error: message"
};

// Flattens a frame to one string so that a whole event sequence can be compared in one
// expectation. Steps and errors carry their value with them, while a say or a more frame shows
// only its kind, and its value has to be read from events. A frame needs a string in "t", and
// steps and errors one in "v" as well.
std::string type_of(const json& event) {
  std::string t = event["t"];
  if (t == "step") return "step:" + event["v"].get<std::string>();
  if (t == "error") return "error: " + event["v"].get<std::string>();
  return t;
}

// Sends the bytes as they are, which lets a test post a body that is not JSON at all. It returns
// once the response is complete, so a build has ended by the time its events are looked at.
Made post_make(const std::string& body) {
  Made made;
  made.http = test_support::http({.method = "POST", .target = "/api/make", .body = body});
  made.status = made.http.status;
  made.events = test_support::frames_of(made.http.body);
  for (const auto& event : made.events) made.types.push_back(type_of(event));
  return made;
}

Made post_make(const json& body) { return post_make(body.dump()); }

// An unreadable file gives a marker text, so a failed comparison shows "<missing>" and cannot be
// mistaken for an empty page.
std::string read(const fs::path& path) { return platform::read_file(path).value_or("<missing>"); }

// GoogleTest builds a new fixture object for each test, so the queued answers and the recorded
// requests of the fake start out empty. The environment variables and the builder limits belong to
// the process and outlive the object, which is why SetUp sets them again before each test.
class MakeRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    data = test_support::control_server().data_dir;
    setenv("SORVANEL_GATEWAY_URL", model.base_url().c_str(), 1);
    // Nothing in these tests serves the prompt core on port 1, so a build does not depend on a
    // remote text. The test of the fetched core overrides this address.
    setenv("SORVANEL_PROMPT_CORE_URL", "http://127.0.0.1:1/_config/make-prompt-core.txt", 1);
    // Keys from the developer's own environment must not decide a test: with them set, a
    // signed-out build would go to the real service.
    unsetenv("SCALEWAY_API_KEY");
    unsetenv("SCALEWAY_SECRET_KEY");
    sign_in("tok-1");
    // The short idle limit lets the stalled-stream test end in about 1.5 seconds. Scripted pauses
    // have to stay below it, or the build ends as stalled. Setting the limits here also undoes
    // what an earlier test in the same process changed.
    publish::builder_settings::set_limits({.stream_idle = 1500ms, .rewrite_total = 10s, .max_line = 64 * 1024});
  }

  // Overwrites the session file, so a later call replaces the token. An empty token counts as
  // signed out.
  void sign_in(const std::string& token) {
    test_support::write_text(data / "auth" / "session.json", json{{"email", "a@b.c"}, {"token", token}}.dump());
  }
  // fs::remove reports a missing file by returning false, so signing out twice does no harm.
  void sign_out() { fs::remove(data / "auth" / "session.json"); }
  fs::path project(const std::string& slug) const { return data / "projects" / slug; }
  // at() throws when fewer than i + 1 requests arrived, and parse() throws on a body that is not
  // JSON. GoogleTest reports either one as a failure of the test.
  json request_body(size_t i) const { return json::parse(model.requests().at(i).body); }

  fs::path data;
  FakeChatService model;
};

// Follows one new page from the request to the preview. The second piece opens the page with an
// upper-case DOCTYPE, so the words before it are streamed as say and kept out of the file, while
// the pieces from there on show up as steps.
TEST_F(MakeRoute, NewPageStreamsSayAndStepsThenWritesCommitsAndPreviews) {
  model.answer(FakeChatService::stream({"Here you go! ", "<!DOCTYPE html><html><head><style>p{}</style>",
                                        "</head><body><p>Bread</p>", "</body></html>"}));
  Made made = post_make(json{{"text", "Make me a landing page for my bakery"}, {"model", "glm-5.2"}});

  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.http.header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(made.http.header("Cache-Control"), "no-cache");
  EXPECT_EQ(made.http.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(made.types, (std::vector<std::string>{"say", "step:writing", "step:layout", "step:final", "done"}));
  EXPECT_EQ(made.events[0], (json{{"t", "say"}, {"v", "Here you go! "}}));
  // The folder name comes from the request text: "Make me a landing page for my bakery" gives
  // make-me-a-landing, the first four words in lower case joined by hyphens.
  fs::path dir = project("make-me-a-landing");
  EXPECT_EQ(made.events.back(), (json{{"dir", dir.string()},
                                      {"preview", "/preview/make-me-a-landing/"},
                                      {"project", "make-me-a-landing"},
                                      {"t", "done"},
                                      {"text", kDoneNew}}));
  const std::string page = "<!DOCTYPE html><html><head><style>p{}</style></head><body><p>Bread</p></body></html>";
  EXPECT_EQ(read(dir / "index.html"), page);
  EXPECT_EQ(test_support::commit_count(dir), 1);
  EXPECT_EQ(test_support::git(dir, {"log", "-1", "--format=%s"}), "Make me a landing page for my bakery\n");
  EXPECT_EQ(test_support::http_get("/preview/make-me-a-landing/").body, page);

  auto seen = model.requests();
  // An assertion and not an expectation, because the lines below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].authorization, "Bearer tok-1");
  EXPECT_EQ(seen[0].content_type, "application/json");
  json body = request_body(0);
  EXPECT_EQ(body["model"], "glm-5.2");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 8000);
  EXPECT_EQ(body["temperature"], 0.4);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with(publish::PROMPT_HEAD));
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("YOUR USER"), std::string::npos);
  EXPECT_EQ(body["messages"][1], (json{{"content", "Build this as a single self-contained web page:\nMake me a landing "
                                                   "page for my bakery"},
                                       {"role", "user"}}));
  // Checks the raw bytes as well as the parsed values. nlohmann::json keeps object keys sorted, so
  // max_tokens comes first and temperature last, and 0.4 has to be printed in its short form.
  EXPECT_TRUE(seen[0].body.starts_with(R"({"max_tokens":8000,"messages":[{"content":)"));
  EXPECT_TRUE(seen[0].body.ends_with(R"("model":"glm-5.2","stream":true,"temperature":0.4})"));
}

// Proves the streaming by arrival times. The fake waits 700 ms between pieces, so at least one
// such pause lies between the first and the last chunk. A server that collected the answer first
// would deliver the chunks close together and miss the 500 ms mark.
TEST_F(MakeRoute, FramesReachTheClientWhileTheModelIsStillWriting) {
  ScriptedAnswer slow = FakeChatService::stream({"First words. ", "<!doctype html><html><body>x</body></html>"});
  slow.pause = 700ms;
  model.answer(slow);
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;
  // A browser accepts compressed answers; an event stream must still go out frame by frame.
  int status = test_support::http_stream({.method = "POST", .target = "/api/make", .body = R"({"text":"a page"})",
                                          .headers = {{"Accept-Encoding", "gzip, deflate, br"}}},
                                         [&](const std::string& chunk) {
                                           chunks.emplace_back(std::chrono::steady_clock::now(), chunk);
                                           return true;
                                         });
  EXPECT_EQ(status, 200);
  ASSERT_GE(chunks.size(), 2u);
  // The first chunk is exactly one frame in plain text, so it was neither compressed nor held back
  // to be joined with the next one.
  EXPECT_EQ(chunks.front().second, "data: {\"t\":\"say\",\"v\":\"First words. \"}\n\n");
  EXPECT_GT(chunks.back().first - chunks.front().first, 500ms);
}

// Blank text, broken JSON, an array, an empty body and a text that is not a string all end the
// same way. The status stays 200 because the failure travels as an event. The last body also names
// a project, which shows that the text is judged before a folder is made.
TEST_F(MakeRoute, EmptyRequestsGiveOneErrorAndNoFolder) {
  for (std::string body : {R"({"text":"   "})", "not json", "[1,2]", "", R"({"text":42,"project":"p"})"}) {
    Made made = post_make(body);
    EXPECT_EQ(made.status, 200) << body;
    EXPECT_EQ(made.types, std::vector<std::string>{"error: nothing to make yet"}) << body;
  }
  EXPECT_FALSE(fs::exists(project("site")));
  EXPECT_FALSE(fs::exists(project("p")));
  EXPECT_TRUE(model.requests().empty());
}

// The allow list is matched exactly, so "GLM-5.2" is refused although "glm-5.2" is accepted
// elsewhere. A number in place of the name falls back to the default as well and does not fail the
// request.
TEST_F(MakeRoute, ModelOutsideTheAllowListGivesTheDefault) {
  for (json requested : {json("gpt-5"), json(7), json("GLM-5.2")}) {
    model.answer(FakeChatService::stream({"<html>ok</html>"}));
    post_make(json{{"text", "a page"}, {"model", requested}});
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(request_body(i)["model"], "mistral-small-3.2-24b-instruct-2506") << i;
}

// With no page marker each piece is passed on as its own say and no step is announced. The page is
// the joined text trimmed at both ends: "  just " and "text  " become "just text", with the inner
// space kept.
TEST_F(MakeRoute, AnswerWithoutPageMarkersIsAllSayAndBecomesThePageTrimmed) {
  model.answer(FakeChatService::stream({"  just ", "text  "}));
  Made made = post_make(json{{"text", "plain words"}});
  EXPECT_EQ(made.types, (std::vector<std::string>{"say", "say", "done"}));
  EXPECT_EQ(read(project("plain-words") / "index.html"), "just text");
}

TEST_F(MakeRoute, DoneMarkerEndsTheReading) {
  ScriptedAnswer answer = FakeChatService::stream({"<html>kept</html>"});
  // stream() already ends with the done marker, so this piece comes after it and must not reach
  // the page.
  answer.pieces.push_back(FakeChatService::delta(" ignored"));
  model.answer(answer);
  Made made = post_make(json{{"text", "done marker"}});
  EXPECT_EQ(made.types.back(), "done");
  EXPECT_EQ(read(project("done-marker") / "index.html"), "<html>kept</html>");
}

// The page piece and the done marker after the error must have no effect. The check looks for
// index.html and not for the folder, since a build makes the folder before it asks the model.
TEST_F(MakeRoute, ErrorInsideTheStreamStopsTheBuildAndWritesNothing) {
  ScriptedAnswer answer;
  answer.pieces = {FakeChatService::delta("Working on it "), "data: {\"error\":{\"message\":\"quota exceeded\"}}\n\n",
                   FakeChatService::delta("<html>never</html>"), "data: [DONE]\n\n"};
  model.answer(answer);
  Made made = post_make(json{{"text", "quota page"}});
  EXPECT_EQ(made.types, (std::vector<std::string>{"say", "error: quota exceeded"}));
  EXPECT_FALSE(fs::exists(project("quota-page") / "index.html"));
  EXPECT_EQ(test_support::commit_count(project("quota-page")), 0);
}

// The message of an error document is passed on to the user, whatever the HTTP status. The
// pretty-printed case spreads the document over several lines, so it can't be understood line by
// line. The HTML body of the 500 must not be taken for a page, although it holds html tags.
TEST_F(MakeRoute, ErrorDocumentsAndUnusableAnswersAreReported) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string error;
  } cases[] = {
      {"rejected key",
       {.status = 401, .content_type = "application/json", .pieces = {R"({"error":{"message":"invalid key"}})"}},
       "invalid key"},
      {"pretty-printed error document",
       {.status = 429, .content_type = "application/json", .pieces = {"{\n  \"error\": {\n    \"message\": \"slow down\"\n  }\n}\n"}},
       "slow down"},
      {"500 with an HTML body",
       {.status = 500, .content_type = "text/html", .pieces = {"<html><body><h1>Internal Server Error</h1></body></html>"}},
       "the model returned an empty page"},
      {"stream without content", FakeChatService::stream({}), "the model returned an empty page"},
      {"only white space", FakeChatService::stream({"  ", "\n"}), "the model returned an empty page"},
  };
  for (const auto& c : cases) {
    model.answer(c.answer);
    Made made = post_make(json{{"text", "failing page"}});
    ASSERT_FALSE(made.types.empty()) << c.name;
    EXPECT_EQ(made.types.back(), "error: " + c.error) << c.name;
    // White space may be streamed as say frames before the error, so the test asks for exactly one
    // error at the end and leaves the frames before it open.
    EXPECT_EQ(std::count_if(made.types.begin(), made.types.end(), [](auto& t) { return t.starts_with("error"); }), 1)
        << c.name;
    EXPECT_FALSE(fs::exists(project("failing-page") / "index.html")) << c.name;
  }
}

TEST_F(MakeRoute, UnreachableServiceGivesEmptyPage) {
  int port;
  {
    // The service lives just long enough to be given a port. Its destructor runs at the end of the
    // block, so the request below goes to a port that nobody listens on.
    FakeChatService gone;
    port = gone.port();
  }
  setenv("SORVANEL_GATEWAY_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  Made made = post_make(json{{"text", "nobody home"}});
  EXPECT_EQ(made.types, std::vector<std::string>{"error: the model returned an empty page"});
}

// An empty SCALEWAY_API_KEY still counts as set and hides the secret key: in the second case the
// secret has a value, yet the build ends with the sign-in error.
TEST_F(MakeRoute, WithoutSessionOrUsableKeyNothingIsAsked) {
  sign_out();
  struct Case {
    std::optional<std::string> api_key;
    std::optional<std::string> secret_key;
  } cases[] = {{std::nullopt, std::nullopt}, {"", "secret-set"}, {std::nullopt, ""}, {"", std::nullopt}};
  for (const auto& c : cases) {
    c.api_key ? setenv("SCALEWAY_API_KEY", c.api_key->c_str(), 1) : unsetenv("SCALEWAY_API_KEY");
    c.secret_key ? setenv("SCALEWAY_SECRET_KEY", c.secret_key->c_str(), 1) : unsetenv("SCALEWAY_SECRET_KEY");
    Made made = post_make(json{{"text", "a page"}});
    EXPECT_EQ(made.types, std::vector<std::string>{"error: sign in to Sorvanel (or set a Scaleway key) to build"});
  }
  EXPECT_TRUE(fs::is_directory(project("a-page")));  // the folder comes before the credentials
  EXPECT_TRUE(model.requests().empty());
}

// Calls make_credentials() directly to pin the order: the session token first, then
// SCALEWAY_API_KEY, then SCALEWAY_SECRET_KEY. The address goes with the key, so a session leads to
// the gateway and a Scaleway key to Scaleway's own endpoint.
TEST_F(MakeRoute, CredentialsPreferTheSessionThenTheScalewayKeys) {
  setenv("SCALEWAY_API_KEY", "api-key", 1);
  auto endpoint = publish::make_credentials();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->url, model.base_url() + "/v1/chat/completions");
  EXPECT_EQ(endpoint->key, "tok-1");

  sign_out();
  struct Case {
    std::optional<std::string> api_key;
    std::optional<std::string> secret_key;
    // No value here means that make_credentials() must find nothing.
    std::optional<std::string> key;
  } cases[] = {
      {"api-key", "secret-key", "api-key"},
      {std::nullopt, "secret-key", "secret-key"},
      {"", "secret-key", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    c.api_key ? setenv("SCALEWAY_API_KEY", c.api_key->c_str(), 1) : unsetenv("SCALEWAY_API_KEY");
    c.secret_key ? setenv("SCALEWAY_SECRET_KEY", c.secret_key->c_str(), 1) : unsetenv("SCALEWAY_SECRET_KEY");
    auto found = publish::make_credentials();
    EXPECT_EQ(found.has_value(), c.key.has_value());
    if (found && c.key) {
      EXPECT_EQ(found->key, *c.key);
      EXPECT_EQ(found->url, publish::builder_settings::scaleway_chat_url());
      EXPECT_TRUE(found->url.ends_with("/v1/chat/completions"));
    }
  }
  // A session token with an empty value is no session.
  sign_in("");
  // With both keys unset, the empty session token is the one thing left that could give
  // credentials.
  unsetenv("SCALEWAY_API_KEY");
  unsetenv("SCALEWAY_SECRET_KEY");
  EXPECT_FALSE(publish::make_credentials());
}

// Scaleway's endpoint is a fixed HTTPS address. In the test's own network namespace its host
// name is pointed at a loopback HTTPS stand-in through curl's own settings file.
TEST_F(MakeRoute, ScalewayKeyPathPostsToTheFixedEndpointWithTheKeyOffTheCommandLine) {
  const std::string url = publish::builder_settings::scaleway_chat_url();
  ASSERT_TRUE(url.starts_with("https://")) << url;
  std::string authority = url.substr(8, url.find('/', 8) - 8);
  std::string host = authority.substr(0, authority.find(':'));
  std::string port = authority.find(':') == std::string::npos ? "443" : authority.substr(authority.find(':') + 1);

  test_support::TempDir work;
  fs::path cert = work / "cert.pem", key = work / "key.pem", log = work / "requests.log";
  // The certificate names the host as subjectAltName because curl checks the host name of the URL
  // against it. With -nodes the key file has no passphrase, so the Python server can load it
  // unattended.
  auto made = platform::run({.program = "openssl",
                             .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + host,
                                      "-addext", "subjectAltName=DNS:" + host, "-keyout", key.string(), "-out",
                                      cert.string()}});
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error());
  // The resolve entry makes curl connect to loopback while the URL, the TLS host name and the
  // certificate check keep the real host, so the builder's fixed address needs no change for the
  // test.
  test_support::write_text(work / ".curlrc", "resolve = " + host + ":" + port + ":127.0.0.1\n");
  // curl looks for .curlrc in CURL_HOME. The bundle set on the next line holds just the new
  // certificate, so the self-signed server passes curl's check.
  setenv("CURL_HOME", work.path().c_str(), 1);
  setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
  // With a proxy configured, curl would connect to the proxy and not to the address given by the
  // resolve entry.
  for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    unsetenv(proxy);
  }
  auto fake = platform::spawn({.program = "python3",
                               .args = {fs::path(SORVANEL_TEST_DIR) / "publish/builder/fake_scaleway.py", port,
                                        cert.string(), key.string(), log.string(), "Scaleway says hi. ",
                                        "<!doctype html><html><body>from scaleway</body></html>"},
                               .err = platform::Stream::inherit});
  ASSERT_TRUE(fake) << fake.error();
  std::string ready;
  // Reads up to the first newline or the end of the pipe. Waiting for "ready" keeps curl from
  // connecting before the server listens, and a server that failed to start closes the pipe, which
  // leaves some other text here.
  for (char c; ::read(fake->out, &c, 1) == 1 && c != '\n';) ready.push_back(c);
  ::close(fake->out);
  if (ready != "ready") {
    ::kill(fake->pid, SIGKILL);
    // Reaps the killed child before the skip leaves the test, so no zombie process stays behind.
    platform::wait_child(fake->pid);
    GTEST_SKIP() << "cannot listen on " << authority << " here (a network namespace of the test's own is needed)";
  }

  sign_out();
  setenv("SCALEWAY_API_KEY", "scw-secret-key", 1);
  test_support::CommandSpy spy({"curl"});
  Made result = post_make(json{{"text", "scaleway page"}, {"model", "deepseek-v4-pro"}});
  ::kill(fake->pid, SIGKILL);
  platform::wait_child(fake->pid);

  EXPECT_EQ(result.types, (std::vector<std::string>{"say", "step:writing", "step:final", "done"}));
  EXPECT_EQ(read(project("scaleway-page") / "index.html"), "<!doctype html><html><body>from scaleway</body></html>");
  std::string logged = read(log);
  ASSERT_FALSE(logged.empty());
  // The server logs one JSON object per line, and the first line is the build's request. Its body
  // is a string that holds JSON again, hence the second parse below.
  json request = json::parse(logged.substr(0, logged.find('\n')));
  EXPECT_EQ(request["path"], "/v1/chat/completions");
  EXPECT_EQ(request["authorization"], "Bearer scw-secret-key");
  EXPECT_EQ(json::parse(request["body"].get<std::string>())["model"], "deepseek-v4-pro");
  // Finding the URL proves that the spy recorded this very call. Without that, the missing key in
  // the next check would prove nothing.
  EXPECT_NE(spy.log().find(url), std::string::npos) << spy.log();
  EXPECT_EQ(spy.log().find("scw-secret-key"), std::string::npos) << "the key was on curl's command line";
  EXPECT_TRUE(model.requests().empty());  // nothing went to the gateway
}

// The edit block arrives split over two pieces and has to be joined before it is applied. Words
// before the SEARCH marker are streamed as say, newline included, and the block itself is not. The
// request asks for glm-5.2, yet the edit goes to the default model.
TEST_F(MakeRoute, EditModeStreamsEditsFromTheDefaultModelAndAppliesThem) {
  test_support::write_text(project("shop") / "index.html", kOldPage);
  model.answer(FakeChatService::stream(
      {"Renaming the title.\n<<<<<<< SEARCH\n<h1>Old</h1>\n", "=======\n<h1>New</h1>\n>>>>>>> REPLACE\n"}));
  Made made = post_make(json{{"text", "call it New"}, {"project", "shop"}, {"model", "glm-5.2"}});

  EXPECT_EQ(made.types, (std::vector<std::string>{"say", "step:writing", "done"}));
  EXPECT_EQ(made.events[0]["v"], "Renaming the title.\n");
  EXPECT_EQ(made.events.back()["text"], kDoneUpdated);
  EXPECT_EQ(made.events.back()["project"], "shop");
  EXPECT_EQ(read(project("shop") / "index.html"), "<!doctype html>\n<html><body>\n<h1>New</h1>\n</body></html>\n");
  // The old page was written without a commit, so a count of 1 means the edited page is the
  // project's first commit.
  EXPECT_EQ(test_support::commit_count(project("shop")), 1);

  ASSERT_EQ(model.requests().size(), 1u);
  json body = request_body(0);
  EXPECT_EQ(body["model"], "mistral-small-3.2-24b-instruct-2506");
  EXPECT_EQ(body["messages"][1]["content"], publish::edit_message(kOldPage, "call it New"));
}

// A second request follows when the streamed answer gives no usable edit. It goes to the model the
// user asked for, wants the answer in one piece and carries the whole old page. The code fence
// around that answer must not end up in the file.
TEST_F(MakeRoute, EditModeFallsBackToTheRewriteWithTheRequestedModel) {
  struct Case {
    const char* name;
    std::string streamed;
  } cases[] = {
      {"no block applies", "Sure.\n<<<<<<< SEARCH\n<h2>absent</h2>\n=======\n<h2>x</h2>\n>>>>>>> REPLACE\n"},
      {"neither blocks nor a page", "I would rather talk about it."},
  };
  for (const auto& c : cases) {
    // Put back for each case, because the case before left the rewritten page here.
    test_support::write_text(project("cafe") / "index.html", kOldPage);
    // The recorded requests pile up over the loop, so this case's edit request has the index
    // before and its rewrite before + 1.
    size_t before = model.requests().size();
    model.answer(FakeChatService::stream({c.streamed}));
    model.answer(FakeChatService::message("```html\n<!doctype html><html><body>rewritten</body></html>\n```"));
    Made made = post_make(json{{"text", "rework"}, {"project", "cafe"}, {"model", "glm-5.2"}});
    EXPECT_EQ(made.types.back(), "done") << c.name;
    EXPECT_EQ(read(project("cafe") / "index.html"), "<!doctype html><html><body>rewritten</body></html>") << c.name;
    ASSERT_EQ(model.requests().size(), before + 2) << c.name;
    json rewrite = request_body(before + 1);
    EXPECT_EQ(rewrite["model"], "glm-5.2") << c.name;
    EXPECT_FALSE(rewrite.contains("stream")) << c.name;
    EXPECT_EQ(rewrite["messages"][1]["content"],
              std::string("Here is the current index.html:\n\n") + kOldPage +
                  "\n\nApply this change and output the FULL updated index.html:\nrework")
        << c.name;
  }
}

// A complete page in edit mode replaces the file directly. A single request shows that the rewrite
// was not asked for.
TEST_F(MakeRoute, EditModeTakesAWholePageAnswerAsItIs) {
  test_support::write_text(project("deli") / "index.html", kOldPage);
  model.answer(FakeChatService::stream({"Rebuilt it.\n", "<!doctype html><html><body>whole</body></html>"}));
  Made made = post_make(json{{"text", "redo"}, {"project", "deli"}});
  EXPECT_EQ(made.types.back(), "done");
  EXPECT_EQ(read(project("deli") / "index.html"), "<!doctype html><html><body>whole</body></html>");
  EXPECT_EQ(model.requests().size(), 1u);
}

// Neither answer is usable: the SEARCH text is not in the page, and the rewrite is blank. The
// commit made up front gives a history of one entry, which must not grow.
TEST_F(MakeRoute, FailedRewriteLeavesPageAndHistoryAsTheyWere) {
  test_support::write_text(project("bar") / "index.html", kOldPage);
  publish::commit_project(project("bar"), "first");
  model.answer(FakeChatService::stream({"Hmm.\n<<<<<<< SEARCH\nabsent\n=======\nx\n>>>>>>> REPLACE"}));
  model.answer(FakeChatService::message("   "));
  Made made = post_make(json{{"text", "change"}, {"project", "bar"}});
  EXPECT_EQ(made.types.back(), "error: the model returned an empty page");
  EXPECT_EQ(read(project("bar") / "index.html"), kOldPage);
  EXPECT_EQ(test_support::commit_count(project("bar")), 1);
}

// Linux limits a single command argument to 128 KiB, so a request holding this page could not be
// started with its body on curl's command line.
TEST_F(MakeRoute, EditOfA300KilobytePageTravelsThroughStandardInput) {
  std::string big = "<!doctype html>\n<html><body>\n<h1>Old</h1>\n" + std::string(300 * 1024, 'x') + "\n</body></html>\n";
  test_support::write_text(project("big") / "index.html", big);
  model.answer(FakeChatService::stream({"Done.\n<<<<<<< SEARCH\n<h1>Old</h1>\n=======\n<h1>New</h1>\n>>>>>>> REPLACE"}));
  Made made = post_make(json{{"text", "rename"}, {"project", "big"}});
  EXPECT_EQ(made.types.back(), "done");
  std::string expected = big;
  // The 12 is the length of <h1>Old</h1>, so just the heading changes and the 300 KB around it
  // have to stay the same.
  expected.replace(expected.find("<h1>Old</h1>"), 12, "<h1>New</h1>");
  EXPECT_EQ(read(project("big") / "index.html"), expected);
  EXPECT_NE(request_body(0)["messages"][1]["content"].get<std::string>().find(big), std::string::npos);
}

// A folder without index.html and a page of nothing but white space are both built as new. Because
// the request names a project, the attached document stays out of the prompt: the user message has
// to equal the plain request exactly.
TEST_F(MakeRoute, ProjectWithoutUsablePageIsANewPageWithoutGrounding) {
  fs::create_directories(project("empty"));
  test_support::write_text(project("blank") / "index.html", " \n\t ");
  for (const char* name : {"empty", "blank"}) {
    model.answer(FakeChatService::stream({"<!doctype html><p>fresh</p>"}));
    json docs = json::array({{{"name", "brief.pdf"}, {"data", test_support::base64(test_support::make_pdf({"Bake"}))}}});
    Made made = post_make(json{{"text", "fresh page"}, {"project", name}, {"docs", docs}});
    EXPECT_EQ(made.events.back()["text"], kDoneUpdated) << name;
    EXPECT_EQ(read(project(name) / "index.html"), "<!doctype html><p>fresh</p>") << name;
    EXPECT_EQ(request_body(model.requests().size() - 1)["messages"][1]["content"],
              "Build this as a single self-contained web page:\nfresh page")
        << name;
  }
}

// The counterpart without a project: here the text of the attached PDF follows the request, under
// a heading with the file's name.
TEST_F(MakeRoute, NewPageGetsTheAttachedDocumentsAfterTheRequest) {
  model.answer(FakeChatService::stream({"<!doctype html><p>grounded</p>"}));
  json docs = json::array({{{"name", "brief.pdf"}, {"data", test_support::base64(test_support::make_pdf({"Rye on Friday"}))}}});
  Made made = post_make(json{{"text", "bakery news"}, {"docs", docs}});
  EXPECT_EQ(made.types.back(), "done");
  std::string user = request_body(0)["messages"][1]["content"];
  EXPECT_TRUE(user.starts_with("Build this as a single self-contained web page:\nbakery news")) << user;
  EXPECT_NE(user.find("=== brief.pdf ===\nRye on Friday"), std::string::npos) << user;
}

// A PDF that crashes the reader, attached and in the library: each reading fails on its own,
// is logged, and the build goes on to its page.
TEST_F(MakeRoute, APdfThatCrashesTheReaderIsLoggedAndTheBuildIsDone) {
  test_support::TempDir library;
  std::string shading = test_support::deep_shading_pdf();
  test_support::write_text(library / "shading.pdf", shading);
  test_support::write_text(library / "notes.md", "Rye bread on Friday");
  // The server takes the library folder from this file, so the build reads the same broken PDF
  // twice, once as an attachment and once from the library.
  test_support::write_text(data / "library_path.txt", library.path().string());
  model.answer(FakeChatService::stream({"<!doctype html><p>rye</p>"}));
  json docs = json::array({{{"name", "shading.pdf"}, {"data", test_support::base64(shading)}}});
  Made made;
  std::string log = test_support::captured_stderr([&] { made = post_make(json{{"text", "rye bread"}, {"docs", docs}}); });
  // Removed before the checks so that later builds on this data folder find neither this library
  // nor its cached texts.
  fs::remove(data / "library_path.txt");
  fs::remove_all(data / "libcache");

  EXPECT_EQ(made.types.back(), "done");
  EXPECT_EQ(read(project("rye-bread") / "index.html"), "<!doctype html><p>rye</p>");
  // The attachment is logged by its bare name and the library file by its full path, which tells
  // the two failed readings apart.
  EXPECT_NE(log.find("pdf extract failed for shading.pdf: the PDF reader crashed on it"), std::string::npos) << log;
  EXPECT_NE(log.find("pdf extract failed for " + (library / "shading.pdf").string() + ": the PDF reader crashed on it"),
            std::string::npos)
      << log;
  std::string user = request_body(0)["messages"][1]["content"];
  EXPECT_NE(user.find("[notes.md] Rye bread on Friday"), std::string::npos) << user;
  EXPECT_TRUE(test_support::no_child_named("sorvanel-pdf-te"));  // the reader, by its 15-byte process name
}

// The client gives up while an attached document that never ends is being read: the reading
// ends at its own limit, nothing of it is left running, and the build goes on to its page.
TEST_F(MakeRoute, AReadingTheClientLeftEndsWithinItsLimits) {
  model.answer(FakeChatService::stream({"<!doctype html><p>kept</p>"}));
  json docs = json::array({{{"name", "forms.pdf"}, {"data", test_support::base64(test_support::nested_forms_pdf())}}});
  test_support::TempDir dir;
  test_support::write_text(dir / "body.json", json{{"text", "left reading"}, {"docs", docs}}.dump());
  auto started = std::chrono::steady_clock::now();
  std::string log = test_support::captured_stderr([&] {
    // Runs curl as the client because its -m option gives up after 2 seconds, while the reader is
    // still at work. The body goes through a file, so the size of the encoded PDF does not matter
    // to the command line.
    auto client = platform::run({.program = "curl",
                                 .args = {"-s", "-m", "2", "-H", "X-Sorvanel-Token: " + publish::api_token(),
                                          "--data-binary", "@" + (dir / "body.json").string(),
                                          "http://127.0.0.1:4272/api/make"}});
    // A failed assertion leaves just this lambda, and the checks after the capture still run.
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->exit_code, 28);  // curl's time-out: the client left before any event
    EXPECT_FALSE(test_support::children_named("sorvanel-pdf-te").empty());  // while the reader worked
    EXPECT_TRUE(test_support::no_child_named("sorvanel-pdf-te", 60s));
    // The build saw that its shell had left once the reading ended: what the log says of it.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      // While the capture lasts, descriptor 2 is where the log goes, so reading it through /proc
      // shows the lines written so far. The loop ends as soon as the message is there; after 20
      // seconds it gives up, and the check on the log below fails.
      if (platform::read_file("/proc/self/fd/2").value_or("").find("make: stopped") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  // The reading may use up its own wall-clock limit, and the 20 seconds on top are room for the
  // build to notice and log.
  EXPECT_LT(std::chrono::steady_clock::now() - started, platform::PdfLimits().wall + 20s);
  EXPECT_NE(log.find("[sorvanel] make: stopped, the shell closed the stream"), std::string::npos) << log;
  // Stopped before the model was asked: no project, no page, no request.
  EXPECT_FALSE(fs::exists(project("left-reading")));
  EXPECT_TRUE(model.requests().empty());
}

TEST_F(MakeRoute, EndlessAnswerIsCutOffWithNothingWrittenOrCommitted) {
  auto limits = publish::builder_settings::limits();
  // Starts from the limits in force and changes one of them, so the idle limit and the line limit
  // from SetUp still hold.
  limits.max_answer = 256 * 1024;
  publish::builder_settings::set_limits(limits);
  ScriptedAnswer endless;
  endless.pieces.push_back(FakeChatService::delta("<!doctype html><html><body>"));
  // Each piece adds 1031 bytes of page, together 412,400 against a limit of 262,144. A single line
  // stays far below the 64 KiB line limit, so it is the total that ends the build.
  for (int i = 0; i < 400; ++i) endless.pieces.push_back(FakeChatService::delta("<p>" + std::string(1024, 'x') + "</p>"));
  endless.hold_open = true;  // and never "[DONE]"
  model.answer(endless);
  Made made = post_make(json{{"text", "endless page"}});
  EXPECT_EQ(made.types.back(), "error: the model's answer was too long, so it was cut off");
  EXPECT_FALSE(fs::exists(project("endless-page") / "index.html"));
  EXPECT_EQ(test_support::commit_count(project("endless-page")), 0);
  EXPECT_TRUE(test_support::no_child_named("curl"));
}

// Without a project in the request an existing page of that slug is not treated as something to
// edit. The model gets the plain new-page message, with nothing of the old page in it, and the
// file is overwritten.
TEST_F(MakeRoute, WithoutProjectAnExistingFolderOfTheSameSlugIsReplaced) {
  test_support::write_text(project("make-me-a-landing") / "index.html", kOldPage);
  model.answer(FakeChatService::stream({"<!doctype html><p>replaced</p>"}));
  Made made = post_make(json{{"text", "Make me a landing page again"}});
  EXPECT_EQ(made.events.back()["text"], kDoneNew);
  EXPECT_EQ(read(project("make-me-a-landing") / "index.html"), "<!doctype html><p>replaced</p>");
  EXPECT_EQ(request_body(0)["messages"][1]["content"], "Build this as a single self-contained web page:\nMake me a landing page again");
}

TEST_F(MakeRoute, FetchedPromptCoreGoesIntoTheSystemPrompt) {
  FakeChatService core_host;
  core_host.answer({.content_type = "text/plain", .pieces = {"VERSION: 9\nDESIGN SYSTEM from the host {LIBS}/f.js"}});
  setenv("SORVANEL_PROMPT_CORE_URL", (core_host.base_url() + "/_config/make-prompt-core.txt").c_str(), 1);
  setenv("SORVANEL_PUBLISH_BASE_URL", "http://libs.test/", 1);
  model.answer(FakeChatService::stream({"<html>a</html>"}));
  model.answer(FakeChatService::stream({"<html>b</html>"}));
  post_make(json{{"text", "first"}});
  post_make(json{{"text", "second"}});
  // Looks at the second build, so the text must also be complete when it comes from the cache. The
  // VERSION line is dropped, and the core stands between blank lines ahead of the part that begins
  // with ALLOWED.
  std::string system = request_body(1)["messages"][0]["content"];
  EXPECT_NE(system.find("\n\nDESIGN SYSTEM from the host http://libs.test/_lib/f.js\n\nALLOWED"), std::string::npos);
  EXPECT_EQ(system.find("VERSION"), std::string::npos);
  EXPECT_EQ(core_host.requests().size(), 1u);  // the second build used the cached core
}

TEST_F(MakeRoute, PageThatCannotBeWrittenIsReportedAndNotCommitted) {
  // Writing a file below index.html turns index.html into a folder, so the page can't be written
  // there.
  test_support::write_text(project("locked") / "index.html" / "in-the-way", "a folder where the page goes");
  model.answer(FakeChatService::stream({"<html>x</html>"}));
  Made made = post_make(json{{"text", "locked"}, {"project", "locked"}});
  // The exact count shows that nothing follows the error, neither a done nor a second error.
  ASSERT_EQ(made.types.size(), 3u);
  EXPECT_TRUE(made.types.back().starts_with("error: ")) << made.types.back();
  EXPECT_EQ(test_support::commit_count(project("locked")), 0);
}

TEST_F(MakeRoute, FailedCommitStillEndsWithDone) {
  // A plain file named .git that git cannot read makes the commit fail, while the page itself can
  // still be written. The page counts, so the build ends with done.
  test_support::write_text(project("nogit") / ".git", "not a repository");
  model.answer(FakeChatService::stream({"<html>x</html>"}));
  Made made = post_make(json{{"text", "no git"}, {"project", "nogit"}});
  EXPECT_EQ(made.types.back(), "done");
  EXPECT_EQ(read(project("nogit") / "index.html"), "<html>x</html>");
}

TEST_F(MakeRoute, CurlThatCannotStartIsReported) {
  test_support::TempDir empty;
  // Copied into a string at once, because a later setenv may invalidate the pointer that getenv
  // returns.
  std::string path = std::getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  Made made = post_make(json{{"text", "no curl"}});
  // Put back before the first assertion, which could leave the test and let later tests run
  // without their programs.
  setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(made.types.size(), 1u) << made.status << " " << made.http.body;
  EXPECT_TRUE(made.types[0].starts_with("error: ")) << made.types[0];
  EXPECT_NE(made.types[0].find("curl"), std::string::npos) << made.types[0];
}

// A client that closes the stream has stopped the build: the model request ends at once,
// however long the model would have gone on or stalled, and nothing is written or committed.
TEST_F(MakeRoute, ClosingTheStreamStopsTheBuildAndWritesNothing) {
  // Both time limits are far above the 20 seconds allowed below, so a build that ends in time was
  // ended by the closed stream and not by a limit.
  publish::builder_settings::set_limits({.stream_idle = 120s, .rewrite_total = 120s, .max_line = 64 * 1024});
  test_support::write_text(project("kept-page") / "index.html", kOldPage);
  publish::commit_project(project("kept-page"), "first");
  ScriptedAnswer flowing = FakeChatService::stream({"Here it comes. ", "<!doctype html><html>", "<body>gone</body></html>"});
  flowing.pause = 300ms;
  ScriptedAnswer stalled;
  stalled.pieces = {FakeChatService::delta("On it. "), FakeChatService::delta("<!doctype html><html><body>half")};
  stalled.hold_open = true;
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    json body;
    fs::path page;
  } cases[] = {
      {"a new page while the model writes", flowing, json{{"text", "left early"}}, project("left-early") / "index.html"},
      {"a revision while the model stalls", stalled, json{{"text", "make it blue"}, {"project", "kept-page"}},
       project("kept-page") / "index.html"},
  };
  for (const auto& c : cases) {
    model.answer(c.answer);
    auto started = std::chrono::steady_clock::now();
    std::string log = test_support::captured_stderr([&] {
      // Returning false for the first chunk closes the connection, so the client leaves while the
      // model is still flowing or stalled.
      test_support::http_stream({.method = "POST", .target = "/api/make", .body = c.body.dump()},
                                [](const std::string&) { return false; });
      // Waiting inside the capture keeps stderr redirected while the build is shutting down, so
      // its message is caught.
      EXPECT_TRUE(test_support::no_child_named("curl", 20s)) << c.name;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name;
    EXPECT_NE(log.find("[sorvanel] make: stopped, the shell closed the stream"), std::string::npos) << c.name << log;
    // A stop by the client gets its own log line and must not be logged as a failed build as well.
    EXPECT_EQ(log.find("make error"), std::string::npos) << c.name << log;
  }
  EXPECT_FALSE(fs::exists(project("left-early") / "index.html"));
  EXPECT_EQ(test_support::commit_count(project("left-early")), 0);
  EXPECT_EQ(read(project("kept-page") / "index.html"), kOldPage);
  EXPECT_EQ(test_support::commit_count(project("kept-page")), 1);
}

// While most of the page streams in, it adds neither words nor a stage; a piece of it still
// reaches the shell as news, so a model that writes slowly never looks silent.
TEST_F(MakeRoute, PiecesOfThePageReachTheShellAsNews) {
  ScriptedAnswer slow = FakeChatService::stream({"Slowly. ", "<!doctype html><html><body>", "<p>one</p>", "<p>two</p>",
                                                 "<p>three</p>", "</body></html>"});
  // Long enough that each piece comes as news of its own, yet below the 1500 ms idle limit, which
  // would end the build.
  slow.pause = 1200ms;
  model.answer(slow);
  Made made = post_make(json{{"text", "a slow page"}});
  EXPECT_EQ(made.types, (std::vector<std::string>{"say", "step:writing", "more", "more", "more", "step:final", "done"}));
  // The value counts what has been received so far, words included: 8 bytes of "Slowly. ", 27 of
  // the page's opening and 10 of the first paragraph give 45.
  EXPECT_EQ(made.events[2], (json{{"t", "more"}, {"v", std::string("Slowly. <!doctype html><html><body><p>one</p>").size()}}));
  // A fast stream sends no such frame.
  model.answer(FakeChatService::stream({"Quick. ", "<!doctype html><html><body>", "<p>one</p>", "</body></html>"}));
  EXPECT_EQ(post_make(json{{"text", "a quick page"}}).types,
            (std::vector<std::string>{"say", "step:writing", "step:final", "done"}));
}

// "Keep both" builds a new page whose name is taken under the first free name beside it.
TEST_F(MakeRoute, KeepBothBuildsUnderTheNextFreeName) {
  test_support::write_text(project("our-bakery-page") / "index.html", kOldPage);
  test_support::write_text(project("our-bakery-page-2"), "a file, not a folder, still takes the name");
  model.answer(FakeChatService::stream({"<!doctype html><html><body>new</body></html>"}));
  Made made = post_make(json{{"text", "our bakery page"}, {"keepBoth", true}});
  ASSERT_EQ(made.types.back(), "done") << made.http.body;
  EXPECT_EQ(made.events.back()["project"], "our-bakery-page-3");
  EXPECT_EQ(made.events.back()["preview"], "/preview/our-bakery-page-3/");
  EXPECT_EQ(read(project("our-bakery-page") / "index.html"), kOldPage);
  EXPECT_EQ(read(project("our-bakery-page-3") / "index.html"), "<!doctype html><html><body>new</body></html>");
  // Without it the page goes into the project of its name, as before; a name that is free is used as it is.
  model.answer(FakeChatService::stream({"<!doctype html><html><body>fresh</body></html>"}));
  EXPECT_EQ(post_make(json{{"text", "a free name here"}, {"keepBoth", true}}).events.back()["project"], "a-free-name-here");
}

// The model falls silent with the connection open, so the idle limit of 1500 ms has to end the
// reading. The half page received by then must not replace the old one, although a finished build
// under this slug would.
TEST_F(MakeRoute, StalledStreamEndsWithAnErrorAndNoPartialPage) {
  test_support::write_text(project("stall") / "index.html", kOldPage);
  ScriptedAnswer answer;
  answer.pieces = {FakeChatService::delta("Working. "), FakeChatService::delta("<!doctype html><html><body>half")};
  answer.hold_open = true;
  model.answer(answer);
  auto started = std::chrono::steady_clock::now();
  Made made = post_make(json{{"text", "stall"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(made.types, (std::vector<std::string>{"say", "step:writing", "error: the model stopped answering"}));
  EXPECT_EQ(read(project("stall") / "index.html"), kOldPage);
}

TEST_F(MakeRoute, EndlessLineEndsWithAnError) {
  ScriptedAnswer answer;
  // The line has no newline and is four times the 64 KiB limit. Without that limit the reader
  // would go on collecting it and end with the idle error, so the error text tells which limit
  // acted.
  answer.pieces = {FakeChatService::delta("<!doctype html>"), "data: " + std::string(256 * 1024, 'x')};
  answer.hold_open = true;
  model.answer(answer);
  Made made = post_make(json{{"text", "endless"}});
  EXPECT_EQ(made.types, (std::vector<std::string>{"step:writing", "error: the model's answer broke off"}));
  EXPECT_FALSE(fs::exists(project("endless") / "index.html"));
}

TEST_F(MakeRoute, InvalidUtf8InADeltaKeepsThePageWithReplacementCharacters) {
  ScriptedAnswer answer;
  // The byte E9 is é in Latin-1, but in UTF-8 it would need continuation bytes, and a "<" follows.
  // It has to become EF BF BD, the replacement character. The frame is written out by hand because
  // nlohmann's dump() throws on such a byte by default.
  answer.pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"<!doctype html><p>caf\xE9</p>\"}}]}\n\n",
                   "data: [DONE]\n\n"};
  model.answer(answer);
  Made made = post_make(json{{"text", "latin one"}});
  EXPECT_EQ(made.types.back(), "done");
  EXPECT_EQ(read(project("latin-one") / "index.html"), "<!doctype html><p>caf\xEF\xBF\xBD</p>");
}

// A service that declares a long body, sends part of a stream and drops the connection.
class DroppingService {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads
  // it back. Listening begins before the constructor returns, so a client can connect as soon as
  // base_url() is known.
  DroppingService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      int client = ::accept(listener_, nullptr, nullptr);
      // accept fails when the destructor shuts the listener down, and the thread then ends without
      // having served anyone.
      if (client < 0) return;
      std::string request;
      char buffer[65536];
      // Read the head and then a while longer for the body.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        // Stops on a closed connection or a read error, so a client that leaves early can't keep
        // the loop running.
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      // Promises 100,000 bytes and sends far fewer, so curl sees the close as a transfer cut short
      // and not as the normal end of the answer.
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 100000\r\n\r\n" +
                          FakeChatService::delta("Almost. ") + FakeChatService::delta("<!doctype html><html><body>half");
      ssize_t ignored = ::write(client, reply.data(), reply.size());
      (void)ignored;
      // Reading stopped at the end of the head, so part of the request may still be unread.
      // Closing a socket in that state can send a reset that discards data under way, and the
      // pause gives the client time to take in the reply first.
      std::this_thread::sleep_for(200ms);
      ::close(client);
    });
  }
  // The shutdown comes first because it wakes a thread still waiting in accept. Without it the
  // join would hang when no client ever connected.
  ~DroppingService() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  // The thread uses the listener through this, so the object has to stay where it is until the
  // destructor has joined the thread.
  std::thread thread_;
};

// Two complete frames arrive before the cut, so the user has seen words and a step. The half page
// must still not be written, and the error says that the answer broke off, unlike the one for a
// model that went silent.
TEST_F(MakeRoute, ConnectionDroppedMidStreamWritesNoPartialPage) {
  DroppingService dropping;
  setenv("SORVANEL_GATEWAY_URL", dropping.base_url().c_str(), 1);
  Made made = post_make(json{{"text", "dropped"}});
  EXPECT_EQ(made.types, (std::vector<std::string>{"say", "step:writing", "error: the model's answer broke off"}));
  EXPECT_FALSE(fs::exists(project("dropped") / "index.html"));
}

}  // namespace
