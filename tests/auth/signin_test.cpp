#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "auth/auth.h"
#include "platform/files.h"
#include "support/fake_account_service.h"
#include "support/opener_stand_in.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeAccountService;
using test_support::OpenerStandIn;
using test_support::TempDir;

namespace {

// The dash is spelled as its UTF-8 bytes because the state JSON carries it unescaped. The space
// after \x94 has to stay: a hex escape takes in every hex digit that follows, and the next word
// begins with one.
const std::string CONNECTION =
    "Couldn't reach account.sorvanel.nl \xE2\x80\x94 check your connection and try again.";
const std::string INCOMPLETE = "Sign-in didn't complete \xE2\x80\x94 try again.";

// A clock that only moves when the poll pauses, and a record of the pauses.
struct FakeTime {
  // Guards both fields below, since the wait thread runs the callbacks while the test reads the
  // record.
  std::mutex mutex;
  std::chrono::steady_clock::time_point now{};
  std::vector<long> pauses;

  // The callbacks hold this, so the FakeTime must outlive any wait started with them. A temporary
  // FakeTime() fits only where begin_signin fails before it starts to poll.
  auth::Pacing pacing(std::chrono::milliseconds request_limit = 5000ms) {
    return auth::Pacing{.now = [this] {
                          std::lock_guard lock(mutex);
                          return now;
                        },
                        .sleep = [this](std::chrono::seconds pause) {
                          std::lock_guard lock(mutex);
                          pauses.push_back(pause.count());
                          // Moving the clock by the pause is what lets the deadline arrive without
                          // real waiting: thirty pauses of 30 s bring it to 900 s.
                          now += pause;
                        },
                        .request_limit = request_limit};
  }
  std::vector<long> recorded() {
    std::lock_guard lock(mutex);
    return pauses;
  }
};

// Each test runs in a process of its own, but tests in one process must not see an old flow.
class SignIn : public ::testing::Test {
 protected:
  // Runs after the members are built, so tmp exists when the variables are pointed into it. The
  // lock is needed because FLOW is shared with wait threads.
  void SetUp() override {
    std::lock_guard lock(auth::FLOW.mutex);
    auth::FLOW.flow = auth::Flow{};
    setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    // Cleared so that values from the shell that runs the tests can't reach the code under test.
    unsetenv("SCALEWAY_API_KEY");
    unsetenv("SCALEWAY_SECRET_KEY");
    unsetenv("SORVANEL_GATEWAY");
    setenv("HOME", (tmp / "home").c_str(), 1);
  }
  // Waits until the flow has left Pending and gives the state then.
  std::string settled_state() {
    // Up to 500 looks 10 ms apart, so about 5 s of real time.
    for (int i = 0; i < 500; ++i) {
      auto state = auth::state_json(data);
      // A plain text search, which relies on the state being written without a space after the
      // colon.
      if (state.find("\"pending\":false") != std::string::npos) return state;
      std::this_thread::sleep_for(10ms);
    }
    // On a timeout the still pending state is returned, so the caller's comparison fails and shows
    // it instead of hanging.
    return auth::state_json(data);
  }

  // Must stay above data, whose initializer uses it: members are built in the order they are
  // declared.
  TempDir tmp;
  fs::path data = tmp / "data";
  OpenerStandIn opener;
};

// Holds both address forms, and the complete one, with the code in it, is the one opened. Its
// interval of 0 becomes a pause of 1 s.
constexpr const char* DEVICE_ANSWER =
    R"({"verification_uri_complete":"https://account.example/activate?code=WXYZ-1234",)"
    R"("verification_uri":"https://account.example/activate","user_code":"WXYZ-1234",)"
    R"("device_code":"dev-code-1","interval":0})";

TEST_F(SignIn, PendingTwiceThenTokenStoresTheSessionOwnerOnly) {
  FakeAccountService service;
  service.set_device_answer(DEVICE_ANSWER);
  // One answer for each poll: the first two keep the wait going and the third ends it.
  service.set_token_answers({R"({"error":"authorization_pending"})", R"({"error":"slow_down"})",
                             R"({"access_token":"tok-123","email":"ada@example.eu"})"});
  FakeTime time;

  std::string started = auth::begin_signin(platform::AppHandle(), data, time.pacing());
  // The wait thread may already have finished against the fast fake, so only the start is fixed.
  EXPECT_EQ(service.count("/device/code"), 1);
  EXPECT_EQ(opener.opened(1), std::vector<std::string>{"https://account.example/activate?code=WXYZ-1234"});
  EXPECT_NE(started.find("\"error\":null"), std::string::npos) << started;

  // The code and address are gone from the state once the flow has settled, and the email comes
  // from the stored session.
  EXPECT_EQ(settled_state(),
            R"({"email":"ada@example.eu","error":null,"expired":false,"mode":"session","pending":false,)"
            R"("signedIn":true,"userCode":null,"verificationUri":null})");
  auto file = platform::read_file(data / "auth" / "session.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "{\n  \"email\": \"ada@example.eu\",\n  \"token\": \"tok-123\"\n}");
  struct stat info {};
  ASSERT_EQ(stat((data / "auth" / "session.json").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. Only the owner may read or write, as the file
  // holds the token in plain text.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto seen = service.requests();
  // One request for the code and three polls.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, "{}");
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(seen[i].target, "/device/token");
    EXPECT_EQ(seen[i].body, R"({"device_code":"dev-code-1"})");
  }
  // interval 0 pauses 1 s, and slow_down does not lengthen it; the first poll follows a pause.
  EXPECT_EQ(time.recorded(), (std::vector<long>{1, 1, 1}));
}

// A second begin_signin during a pending flow opens the same address again and returns the same
// state, and the service sees one code request in all. With no complete address in the answer, the
// plain verification_uri is opened.
TEST_F(SignIn, PendingStateAndReopenWithoutANewRequest) {
  FakeAccountService service;
  service.set_device_answer(
      R"({"verification_uri":"https://account.example/activate","user_code":"ABCD","device_code":"d"})");
  service.set_token_answers({R"({"error":"authorization_pending"})"});
  // The poll pauses until the end of the test, so the flow stays pending.
  std::promise<void> release;
  // A shared_future can be copied, unlike a future, so the lambda that captures it can be copied
  // too and held can be used for both calls.
  std::shared_future<void> released = release.get_future().share();
  auth::Pacing held{.now = [] { return std::chrono::steady_clock::now(); },
                    .sleep = [released](std::chrono::seconds) { released.wait(); }};

  std::string expected =
      R"({"email":null,"error":null,"expired":false,"mode":"none","pending":true,"signedIn":false,)"
      R"("userCode":"ABCD","verificationUri":"https://account.example/activate"})";
  EXPECT_EQ(auth::begin_signin(platform::AppHandle(), data, held), expected);
  EXPECT_EQ(auth::begin_signin(platform::AppHandle(), data, held), expected);
  EXPECT_EQ(service.count("/device/code"), 1);
  EXPECT_EQ(opener.opened(2), (std::vector<std::string>{"https://account.example/activate",
                                                        "https://account.example/activate"}));
  release.set_value();
}

TEST_F(SignIn, RefusalEndsTheWaitAtOnceAndFails) {
  FakeAccountService service;
  service.set_device_answer(DEVICE_ANSWER);
  // The second answer would sign the user in if the wait polled again after the refusal, so a
  // stray poll would show in both the state and the count.
  service.set_token_answers({R"({"error":"access_denied"})", R"({"access_token":"never"})"});
  FakeTime time;
  auth::begin_signin(platform::AppHandle(), data, time.pacing());
  EXPECT_EQ(settled_state(),
            R"({"email":null,"error":")" + INCOMPLETE +
                R"(","expired":false,"mode":"none","pending":false,"signedIn":false,"userCode":null,"verificationUri":null})");
  EXPECT_EQ(service.count("/device/token"), 1);
  EXPECT_FALSE(fs::exists(data / "auth" / "session.json"));
}

// The flow isn't reset between the cases: each call finds the failure left by the one before and
// must still send a new request, which the count after the loop proves.
TEST_F(SignIn, UnusableDeviceAnswersGiveTheConnectionMessage) {
  struct Case {
    const char* name;
    const char* answer;
  } cases[] = {
      {"garbage", "not json at all"},
      {"html", "<html><body>502 Bad Gateway</body></html>"},
      {"empty", ""},
      {"no user code", R"({"verification_uri":"https://a.example/","device_code":"d"})"},
      {"device code not a string", R"({"verification_uri":"https://a.example/","user_code":"U","device_code":7})"},
      {"no address", R"({"user_code":"U","device_code":"d"})"},
      {"two values", R"({"user_code":"U"} {"device_code":"d"})"},
  };
  FakeAccountService service;
  for (const auto& c : cases) {
    service.set_device_answer(c.answer);
    std::string state = auth::begin_signin(platform::AppHandle(), data, FakeTime().pacing());
    EXPECT_EQ(state, R"({"email":null,"error":")" + CONNECTION +
                         R"(","expired":false,"mode":"none","pending":false,"signedIn":false,"userCode":null,"verificationUri":null})")
        << c.name;
  }
  EXPECT_EQ(service.count("/device/code"), static_cast<int>(std::size(cases)));
  EXPECT_TRUE(opener.opened(0, 0).empty());
}

// The stalled answer would come after 1500 ms but the request limit is 200 ms, so returning in
// under 1400 ms shows that the limit ended the request.
TEST_F(SignIn, ServiceDownOrStalledGivesTheConnectionMessage) {
  {
    FakeAccountService stalled;
    stalled.set_device_answer(DEVICE_ANSWER);
    stalled.set_stall(1500ms);
    FakeTime time;
    // Real time is measured here, because FakeTime moves only on pauses and would not notice a
    // slow request.
    auto started = std::chrono::steady_clock::now();
    std::string state = auth::begin_signin(platform::AppHandle(), data, time.pacing(200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
    EXPECT_NE(state.find(CONNECTION), std::string::npos) << state;
  }
  setenv("SORVANEL_ACCOUNT_URL", "http://127.0.0.1:1", 1);  // nothing listens there
  std::string state = auth::begin_signin(platform::AppHandle(), data, FakeTime().pacing());
  EXPECT_NE(state.find(CONNECTION), std::string::npos) << state;
  unsetenv("SORVANEL_ACCOUNT_URL");
}

// A service that answers with an error status was reached: the message says it answered,
// not that the connection failed. A gateway's 502 and 504 mean the service itself was not.
TEST_F(SignIn, AnErrorStatusSaysTheServiceAnswered) {
  // The 404 case carries a body that starts a flow when sent with a normal status, so it shows
  // that the status is judged before the body.
  struct Case {
    uint16_t status;
    const char* body;
    std::string message;
  } cases[] = {
      {500, "Internal Server Error", "account.sorvanel.nl answered with an error (HTTP 500) \xE2\x80\x94 please try again later."},
      {503, R"({"error":"maintenance"})", "account.sorvanel.nl answered with an error (HTTP 503) \xE2\x80\x94 please try again later."},
      {404, DEVICE_ANSWER, "account.sorvanel.nl answered with an error (HTTP 404) \xE2\x80\x94 please try again later."},
      {502, "<h1>Bad gateway</h1>", CONNECTION},
      {504, "", CONNECTION},
  };
  FakeAccountService service;
  for (const auto& c : cases) {
    service.set_device_answer(c.body, c.status);
    std::string state = auth::begin_signin(platform::AppHandle(), data, FakeTime().pacing());
    // The closing quote is part of the search, so the message must match to its end.
    EXPECT_NE(state.find(R"("error":")" + c.message + "\""), std::string::npos) << c.status << " " << state;
    EXPECT_NE(state.find(R"("pending":false)"), std::string::npos) << state;
  }
  EXPECT_TRUE(opener.opened(0, 0).empty());
}

TEST_F(SignIn, ANewAttemptAfterAFailureClearsTheError) {
  FakeAccountService service;
  // Not JSON, so this attempt ends in a failure and leaves its error in the flow for the next one
  // to clear.
  service.set_device_answer("oops");
  auth::begin_signin(platform::AppHandle(), data, FakeTime().pacing());
  service.set_device_answer(DEVICE_ANSWER);
  service.set_token_answers({R"({"error":"authorization_pending"})"});
  std::promise<void> release;
  // Holding the poll in its first pause keeps the flow pending, so the state checked below can't
  // depend on how fast the wait thread runs.
  auth::Pacing held{.now = [] { return std::chrono::steady_clock::now(); },
                    .sleep = [f = release.get_future().share()](std::chrono::seconds) { f.wait(); }};
  std::string state = auth::begin_signin(platform::AppHandle(), data, held);
  EXPECT_NE(state.find("\"error\":null"), std::string::npos) << state;
  EXPECT_NE(state.find("\"pending\":true"), std::string::npos) << state;
  release.set_value();
}

TEST_F(SignIn, IntervalRulesForThePollPause) {
  // A missing, negative, fractional or quoted interval falls back to 5 s, and whole numbers are
  // held between 1 and 30: 0 gives 1, 7 stays 7 and 100 gives 30.
  struct Case {
    const char* interval;  // the member as written in the answer, or empty for none
    long pause;
  } cases[] = {{"", 5}, {"-3", 5}, {"2.5", 5}, {"\"7\"", 5}, {"0", 1}, {"7", 7}, {"100", 30}};
  FakeAccountService service;
  for (const auto& c : cases) {
    // Tests the first character, so the empty text adds no member at all.
    std::string member = *c.interval ? std::string(",\"interval\":") + c.interval : "";
    service.set_device_answer(R"({"verification_uri":"https://a.example/","user_code":"U","device_code":"d")" + member + "}");
    service.set_token_answers({R"({"error":"slow_down"})", R"({"access_token":"t"})"});
    {
      std::lock_guard lock(auth::FLOW.mutex);
      // The case before has left its finished flow behind, so each one starts from a fresh flow.
      auth::FLOW.flow = auth::Flow{};
    }
    FakeTime time;
    auth::begin_signin(platform::AppHandle(), data, time.pacing());
    settled_state();
    // One pause comes before the slow_down poll and one before the token poll. Equal values show
    // that slow_down leaves the interval alone.
    EXPECT_EQ(time.recorded(), (std::vector<long>{c.pause, c.pause})) << "interval " << c.interval;
  }
}

// Calls device_wait directly, so it runs on this thread. Unreadable JSON and an object with
// neither a token nor an error don't end the wait; only the deadline does, and the result is then
// empty.
TEST_F(SignIn, PollingStopsAtTheDeadline) {
  FakeAccountService service;
  service.set_token_answers({R"({"error":"authorization_pending"})", "garbage", R"({"neither":1})"});
  FakeTime time;
  EXPECT_EQ(auth::device_wait(data, "d", 30, time.pacing()), std::nullopt);
  // 900 s in pauses of 30 s: thirty polls, the last one at the deadline's edge.
  EXPECT_EQ(service.count("/device/token"), 30);
  // The parentheses matter: they make thirty elements of value 30, where braces would make a list
  // of two.
  EXPECT_EQ(time.recorded(), std::vector<long>(30, 30));
}

// An email that isn't a string is stored as empty text, and the state then shows "" and not null.
// No flow was started here, so the state must come from the file that device_wait wrote.
TEST_F(SignIn, TokenWithoutEmailStoresTheEmptyText) {
  FakeAccountService service;
  service.set_token_answers({R"({"access_token":"abc","email":42})"});
  FakeTime time;
  EXPECT_EQ(auth::device_wait(data, "d", 3, time.pacing()), std::optional<std::string>("abc"));
  EXPECT_EQ(*platform::read_file(data / "auth" / "session.json"), "{\n  \"email\": \"\",\n  \"token\": \"abc\"\n}");
  std::string state = auth::state_json(data);
  EXPECT_NE(state.find(R"("email":"")"), std::string::npos) << state;
}

// The path is appended to the base without merging slashes, so a base ending in "/" gives
// "//device/code".
TEST_F(SignIn, BaseAddressIsUsedAsGivenWithItsSlash) {
  FakeAccountService service("/");
  // An object without the needed members ends the attempt after its first request, so exactly one
  // is recorded.
  service.set_device_answer("{}");
  auth::begin_signin(platform::AppHandle(), data, FakeTime().pacing());
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "//device/code");
}

TEST_F(SignIn, SignOutRemovesTheSessionAndResetsTheFlow) {
  test_support::write_text(data / "auth" / "session.json", R"({"token":"t","email":"e"})");
  {
    std::lock_guard lock(auth::FLOW.mutex);
    // A stale failure is planted next to the session file, to show that signing out clears the
    // flow as well as the file.
    auth::FLOW.flow = auth::Flow{auth::Flow::Failed{"old"}};
  }
  auth::sign_out(platform::AppHandle(), data);
  EXPECT_FALSE(fs::exists(data / "auth" / "session.json"));
  EXPECT_EQ(auth::state_json(data),
            R"({"email":null,"error":null,"expired":false,"mode":"none","pending":false,"signedIn":false,"userCode":null,"verificationUri":null})");
  auth::sign_out(platform::AppHandle(), data);  // nothing to remove: still fine
}

}  // namespace
