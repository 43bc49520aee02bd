// Linking a GitLab account over real HTTP: the control server's routes, real curl, and the
// loopback HTTPS stand-in of GitLab, which checks the PKCE verifier as GitLab does.
#include "publish/gitlab_routes.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sys/stat.h>

#include "platform/process.h"
#include "publish/gitlab_link.h"
#include "support/command_spy.h"
#include "support/control_server.h"
#include "support/fake_gitlab.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using test_support::control_server;
using test_support::http_get;
using test_support::read_text;
using test_support::write_text;

// Made only of characters that need no percent-encoding, so the raw query value can be compared
// with it directly.
constexpr const char* CLIENT_ID = "test-app-1f2e";
// The address GitLab sends the browser back to. approve() checks that the redirect begins with it,
// then drops the scheme, host and port, so that the rest can be requested from the control server
// of the tests.
constexpr const char* CALLBACK = "http://127.0.0.1:4272/oauth/callback";
// Looked up with find(), as FAILURE is, so the markup around these fragments may change without
// breaking a test.
constexpr const char* SUCCESS = "<h3>✓ Connected to GitLab.</h3>";
constexpr const char* FAILURE = "<h3>GitLab connection failed.</h3><p>Please try again from Sorvanel.</p>";
// Written in the same layout as a real link file. Tests of failed attempts compare the file with
// it byte for byte, which shows that nothing was rewritten. Its user is "ann" while the fake's
// user is "tester", so the status tells which of the two links is in force.
constexpr const char* EARLIER_LINK = "{\n  \"host\": \"git.example.eu\",\n  \"token\": \"earlier\",\n  \"user\": \"ann\"\n}";

// The file lies in the data directory of the control server that the tests share, so it outlasts a
// test until SetUp removes it.
fs::path link_file() { return control_server().data_dir / "gitlab.json"; }

// GET /api/gitlab, whose answer (when GitLab is configured) also names the address that starts
// a link, with a one-time code.
nlohmann::json status_json() { return nlohmann::json::parse(http_get("/api/gitlab").body); }

// The status without its start address, which is checked for its form here.
std::string status() {
  // nlohmann::json keeps the keys of an object sorted, so dump() gives configured, connected, user
  // in that order and the tests can compare the whole answer as one string.
  nlohmann::json answer = status_json();
  if (answer.contains("start")) {
    EXPECT_TRUE(std::regex_match(answer["start"].get<std::string>(), std::regex("/oauth/start\\?code=[0-9a-f]{64}")))
        << answer;
    // The code in the address differs with each request, so it has to go before the rest can be
    // compared exactly.
    answer.erase("start");
  }
  return answer.dump();
}

// The query of an address as name -> raw value, and the names in their order.
struct Query {
  // Values stay percent-encoded as they stood in the address. When a name comes twice, the later
  // value wins here, while `names` lists it both times.
  std::map<std::string, std::string> values;
  std::vector<std::string> names;
};

// "/cb?a=1&b" gives the names a, b and the values "1" and "". Without a '?', find() returns npos,
// npos + 1 wraps to 0, and the whole text is read as the query.
Query query_of(const std::string& address) {
  Query query;
  std::string rest = address.substr(address.find('?') + 1);
  // With <= rather than <, an empty query or a trailing '&' still yields one empty name. The loop
  // ends because `at` moves to size + 1 after the last piece.
  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find('&', at);
    if (end == std::string::npos) end = rest.size();
    std::string piece = rest.substr(at, end - at);
    size_t eq = piece.find('=');
    query.names.push_back(piece.substr(0, eq));
    // Only the first '=' splits the piece, so a value may itself contain '='.
    query.values[piece.substr(0, eq)] = eq == std::string::npos ? "" : piece.substr(eq + 1);
    at = end + 1;
  }
  return query;
}

// A link takes three steps, each fed by the one before: start() gives GitLab's address, approve()
// visits it and gives the callback's target, callback() delivers that to the control server.
// googletest builds a new fixture for each test, so the fake's log begins empty, while the control
// server, its data directory and the environment carry over and have to be reset in SetUp.
class GitLabLinking : public ::testing::Test {
 protected:
  test_support::FakeGitLab fake;

  void SetUp() override {
    control_server();
    // A fatal failure here keeps the test body from running. Without it, an empty host would be
    // set below, which means the default host, and the test would turn to that instead of the
    // fake.
    ASSERT_FALSE(fake.host.empty()) << fake.error;
    setenv("SORVANEL_GITLAB_HOST", fake.host.c_str(), 1);
    setenv("SORVANEL_GITLAB_CLIENT_ID", CLIENT_ID, 1);
    // The whole-flow test sets this variable, and the environment belongs to the process, so it
    // would otherwise leak into the tests after it.
    unsetenv("SORVANEL_GITLAB_CLIENT_SECRET");
    // A missing file is no error for fs::remove; it just returns false.
    fs::remove(link_file());
  }

  // GET /oauth/start; the address it sends the browser to.
  std::string start() {
    // http_get shows the control server's secret, so no one-time code is needed here. Without a
    // Location header the result is an empty string, and the caller's own checks fail on it.
    auto answer = http_get("/oauth/start");
    EXPECT_EQ(answer.status, 302) << answer.body;
    return answer.header("Location").value_or("");
  }

  // What the browser does at GitLab: visits the authorization address (with the fake's own
  // extra parameter, if any) and is sent back; the callback's target on the control server.
  std::string approve(const std::string& location, const std::string& fake_behaviour = "") {
    // Appended with '&', so the location must already have a query.
    std::string address = location + (fake_behaviour.empty() ? "" : "&fake=" + fake_behaviour);
    // curl runs without -L: it prints the address it is redirected to and does not go there. The
    // control server therefore sees the callback only when the test calls callback(), and the test
    // can alter, repeat or withhold it.
    auto visit = platform::run({.program = "curl", .args = {"-s", "-o", "/dev/null", "-w", "%{redirect_url}", address}});
    EXPECT_TRUE(visit && visit->ok()) << (visit ? visit->err : visit.error());
    std::string back = visit ? visit->out : "";
    EXPECT_TRUE(back.starts_with(std::string(CALLBACK) + "?")) << back;
    // Cuts the 21 characters of scheme, host and port, leaving a target such as
    // /oauth/callback?code=...&state=...
    return back.substr(std::string("http://127.0.0.1:4272").size());
  }

  // Success and failure are told apart by the page's text; the HTTP status is not looked at.
  std::string callback(const std::string& target) { return http_get(target).body; }

  // The lines of the fake's log that begin with the word.
  std::vector<std::string> calls(const std::string& word) {
    std::vector<std::string> found;
    std::istringstream lines(fake.log());
    for (std::string line; std::getline(lines, line);) {
      // The added blank makes the word match whole, so a line whose first word merely begins with
      // it is not counted.
      if (line.starts_with(word + " ")) found.push_back(line);
    }
    return found;
  }
};

TEST_F(GitLabLinking, StartSendsTheBrowserToGitLabWithAnS256Challenge) {
  auto answer = http_get("/oauth/start");
  ASSERT_EQ(answer.status, 302);
  EXPECT_EQ(answer.body, "");
  // The status route answers with "*" in this header; the route that starts a link must not send
  // it at all.
  EXPECT_FALSE(answer.header("Access-Control-Allow-Origin"));
  std::string location = answer.header("Location").value_or("");
  std::string prefix = "https://" + fake.host + "/oauth/authorize?";
  ASSERT_TRUE(location.starts_with(prefix)) << location;

  Query query = query_of(location);
  // Comparing the ordered names also catches a parameter that is added twice or not expected.
  EXPECT_EQ(query.names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                                   "code_challenge", "code_challenge_method", "state"}));
  EXPECT_EQ(query.values["client_id"], CLIENT_ID);
  // query_of() does not decode, so this also checks that ':' and '/' are escaped inside the
  // parameter.
  EXPECT_EQ(query.values["redirect_uri"], "http%3A%2F%2F127.0.0.1%3A4272%2Foauth%2Fcallback");
  EXPECT_EQ(query.values["response_type"], "code");
  EXPECT_EQ(query.values["scope"], "api");
  EXPECT_EQ(query.values["code_challenge_method"], "S256");
  // SHA-256 gives 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters of
  // base64url, with no '=' padding.
  EXPECT_TRUE(std::regex_match(query.values["code_challenge"], std::regex("[A-Za-z0-9_-]{43}")))
      << query.values["code_challenge"];
  EXPECT_TRUE(std::regex_match(query.values["state"], std::regex("[0-9a-f]{64}"))) << query.values["state"];

  // A new start is a new authorization.
  Query again = query_of(start());
  // State and challenge must both be fresh: a state that stayed the same would let the callback of
  // an older start pass for the current one.
  EXPECT_NE(again.values["state"], query.values["state"]);
  EXPECT_NE(again.values["code_challenge"], query.values["code_challenge"]);
}

// The user's browser opens /oauth/start, so it cannot show the control server's secret: the
// shell gets a one-time code with each status instead. Each code starts once; of many, only
// the newest eight are kept.
TEST_F(GitLabLinking, StartAsksForTheSecretOrAOneTimeCode) {
  // Asks as the user's browser does, without the secret.
  auto open = [](const std::string& target) {
    return test_support::http(test_support::HttpCall{.target = target, .with_token = false}).status;
  };
  EXPECT_EQ(open("/oauth/start"), 403);
  std::vector<std::string> starts;
  // One more than the eight codes that are kept, so the first one has been pushed out by the end.
  for (int i = 0; i < 9; ++i) starts.push_back(status_json()["start"]);
  EXPECT_EQ(std::set<std::string>(starts.begin(), starts.end()).size(), starts.size());
  const std::string& newest = starts.back();
  // A near miss: the right length and still hexadecimal, with just the last digit changed. The
  // next line adds a digit instead, so a match on the beginning alone is not enough. Neither
  // attempt may use up the real code, which still has to start a link below.
  EXPECT_EQ(open(newest.substr(0, newest.size() - 1) + (newest.back() == '0' ? "1" : "0")), 403);
  EXPECT_EQ(open(newest + "0"), 403);
  EXPECT_EQ(open("/oauth/start?code="), 403);
  EXPECT_EQ(open(starts[0]), 403) << "the oldest of nine is no longer kept";
  EXPECT_EQ(open(newest), 302);
  EXPECT_EQ(open(newest), 403) << "a code starts once";
  // starts[1] is the oldest of the eight kept codes. It still works after the newest was spent, so
  // using one code does not discard the others.
  EXPECT_EQ(open(starts[1]), 302) << "an older code still starts";
  EXPECT_EQ(http_get("/oauth/start").status, 302) << "the secret itself starts too";

  // Takes effect without a restart of the control server: the next status already leaves out the
  // start address.
  unsetenv("SORVANEL_GITLAB_CLIENT_ID");
  EXPECT_FALSE(status_json().contains("start")) << "nothing to start";
}

TEST_F(GitLabLinking, WholeFlowWritesThePrivateLinkFileAndASnapshotPushesWithIt) {
  write_text(link_file(), EARLIER_LINK);
  // Readable by everyone on purpose: the mode 0600 found later then shows that the new file did
  // not take over the old one's permissions.
  fs::permissions(link_file(), fs::perms(0644));
  setenv("SORVANEL_GITLAB_CLIENT_SECRET", "client-s3cret", 1);
  std::string target = approve(start());
  // The code that the fake gave out, needed below to compare the exchange and to search curl's
  // arguments.
  std::string code = query_of(target).values["code"];

  // Set up after approve(), whose own curl call would otherwise be recorded along with those of
  // the control server.
  test_support::CommandSpy spy({"curl"});
  EXPECT_NE(callback(target).find(SUCCESS), std::string::npos);

  // The exchange carried everything GitLab needs, and the verifier matched the challenge.
  auto exchanges = calls("token");
  ASSERT_EQ(exchanges.size(), 1u);
  std::smatch verifier;
  // The verifier is random, so it is taken from the log and put back into the expected line. The
  // blank at the end of the pattern makes sure that the 64 digits are the whole value.
  ASSERT_TRUE(std::regex_search(exchanges[0], verifier, std::regex("code_verifier=([0-9a-f]{64}) ")));
  EXPECT_EQ(exchanges[0], "token client_id=" + std::string(CLIENT_ID) + " client_secret=client-s3cret code=" + code +
                              " code_verifier=" + verifier[1].str() +
                              " grant_type=authorization_code redirect_uri=" + CALLBACK);
  auto lookups = calls("user");
  ASSERT_EQ(lookups.size(), 1u);
  std::smatch token;
  ASSERT_TRUE(std::regex_match(lookups[0], token, std::regex("user authorization=Bearer (glpat-issued-\\d+)")));

  // The link file: its exact form, private, replacing the earlier one in one step.
  EXPECT_EQ(read_text(link_file()), "{\n  \"host\": \"" + fake.host + "\",\n  \"token\": \"" + token[1].str() +
                                        "\",\n  \"user\": \"tester\"\n}");
  struct stat info {};
  ASSERT_EQ(::stat(link_file().c_str(), &info), 0);
  // The mask removes the file type from st_mode and keeps the permission, set-id and sticky bits,
  // so none of these may be set beyond owner read and write.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Looks for leftovers of the replacement. The link file itself has no leading dot and does not
  // match.
  for (const auto& entry : fs::directory_iterator(control_server().data_dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".gitlab.json")) << entry.path();
  }
  EXPECT_EQ(status(), R"({"configured":true,"connected":true,"user":"tester"})");

  // No secret was an argument of curl.
  ASSERT_FALSE(spy.calls().empty());
  // The check above matters here: with an empty log the loop would pass without proving anything.
  // Arguments of a running program can be seen in the system's process list, so these four values
  // must reach curl by another way.
  for (const std::string& secret : {code, verifier[1].str(), std::string("client-s3cret"), token[1].str()}) {
    EXPECT_EQ(spy.log().find(secret), std::string::npos) << secret << " in\n" << spy.log();
  }

  // The authorization was answered once: the same callback again fails and changes nothing.
  std::string linked = read_text(link_file());
  EXPECT_NE(callback(target).find(FAILURE), std::string::npos);
  // Still one exchange, so the repeated callback was refused before GitLab was asked.
  EXPECT_EQ(calls("token").size(), 1u);
  EXPECT_EQ(read_text(link_file()), linked);

  // A snapshot of a new project creates it on GitLab with the new token and pushes to it.
  fs::path folder = control_server().data_dir / "projects" / "linked-bakery";
  // The folder's name becomes the name of the repository on GitLab.
  write_text(folder / "index.html", "<p>bread</p>");
  EXPECT_EQ(test_support::http_post("/api/snapshot", nlohmann::json{{"dir", folder.string()}}.dump()).body,
            R"({"status":"saved"})");
  auto creations = calls("create");
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0], "create authorization=Bearer " + token[1].str() + " name=linked-bakery visibility=private");
  // The two HEADs are equal only if the push delivered the very commit that the snapshot made.
  EXPECT_EQ(test_support::git(fake.repositories() / "tester/linked-bakery.git", {"rev-parse", "HEAD"}),
            test_support::git(folder, {"rev-parse", "HEAD"}));
  EXPECT_NE(fake.log().find("git-receive-pack user=oauth2 password=" + token[1].str()), std::string::npos);
}

TEST_F(GitLabLinking, CallbackWithoutAStartFailsAndAsksNothingOfGitLab) {
  // An empty state must not count as a match when no authorization is pending; the other two
  // targets leave out the state, or both parameters.
  for (const char* target : {"/oauth/callback?code=abc&state=" /* nothing pending since launch */,
                             "/oauth/callback?code=abc", "/oauth/callback"}) {
    EXPECT_NE(callback(target).find(FAILURE), std::string::npos) << target;
  }
  // The fake belongs to this test alone, so an empty log means that no call was made to it.
  EXPECT_EQ(fake.log(), "");
  EXPECT_FALSE(fs::exists(link_file()));
}

TEST_F(GitLabLinking, CallbackMustCarryTheStateOfTheLatestStart) {
  write_text(link_file(), EARLIER_LINK);
  // Both authorizations are approved before either callback is delivered. The first one thus has a
  // code that GitLab really gave, and only its outdated state speaks against it.
  std::string first = approve(start());
  std::string second = approve(start());
  Query answer = query_of(second);
  // Each target is spoiled in one respect. The last three are built from the second start's
  // answer, so the part they do carry is the right one.
  struct Case {
    const char* why;
    std::string target;
  } refused[] = {
      {"the first start's callback", first},
      {"no state", "/oauth/callback?code=" + answer.values["code"]},
      {"another state", "/oauth/callback?code=" + answer.values["code"] + "&state=" + std::string(64, '0')},
      {"no code", "/oauth/callback?state=" + answer.values["state"]},
  };
  for (const auto& c : refused) EXPECT_NE(callback(c.target).find(FAILURE), std::string::npos) << c.why;
  EXPECT_TRUE(calls("token").empty()) << fake.log();
  EXPECT_EQ(read_text(link_file()), EARLIER_LINK);
}

TEST_F(GitLabLinking, WrongStateLeavesThePendingAuthorizationUsable) {
  std::string target = approve(start());
  Query answer = query_of(target);
  // The state has the right form, 64 hexadecimal digits, but the wrong value. If such a callback
  // ended the pending authorization, a stray request could break a link that the user is still
  // approving.
  callback("/oauth/callback?code=" + answer.values["code"] + "&state=" + std::string(64, 'f'));
  EXPECT_NE(callback(target).find(SUCCESS), std::string::npos);
}

TEST_F(GitLabLinking, RefusedExchangeLeavesTheEarlierLinkInPlace) {
  write_text(link_file(), EARLIER_LINK);
  fs::permissions(link_file(), fs::perms(0600));
  // The state is kept and only the code is replaced, so the control server lets the callback
  // through and the refusal comes from GitLab.
  Query answer = query_of(approve(start()));
  // GitLab refuses a code it never gave with its error JSON.
  EXPECT_NE(callback("/oauth/callback?code=forged&state=" + answer.values["state"]).find(FAILURE), std::string::npos);
  EXPECT_EQ(calls("token").size(), 1u);
  // Without a token there is nobody to look up, so the flow must stop after the exchange.
  EXPECT_TRUE(calls("user").empty());
  EXPECT_EQ(read_text(link_file()), EARLIER_LINK);
  EXPECT_EQ(status(), R"({"configured":true,"connected":true,"user":"ann"})");
}

TEST_F(GitLabLinking, FailedUserLookupStillLinksWithoutAName) {
  // "no-user" makes the fake fail the user lookup. The token alone makes a link: the file is
  // written with an empty user, and the status still says connected.
  EXPECT_NE(callback(approve(start(), "no-user")).find(SUCCESS), std::string::npos);
  EXPECT_EQ(calls("user").size(), 1u);
  auto link = publish::saved_gitlab();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->user, "");
  EXPECT_EQ(link->host, fake.host);
  EXPECT_TRUE(link->token.starts_with("glpat-issued-"));
  EXPECT_EQ(status(), R"({"configured":true,"connected":true,"user":""})");
}

TEST_F(GitLabLinking, StalledGitLabEndsInTheFailurePageAndKeepsTheEarlierLink) {
  write_text(link_file(), EARLIER_LINK);
  // The fake takes the exchange and never answers; the call gives up on its own.
  EXPECT_NE(callback(approve(start(), "stall-token")).find(FAILURE), std::string::npos);
  // A single exchange in the log shows that the call is not tried again after it gives up.
  EXPECT_EQ(calls("token").size(), 1u);
  EXPECT_EQ(read_text(link_file()), EARLIER_LINK);
}

TEST_F(GitLabLinking, WithoutAClientIdNothingStartsAndTheStatusSaysSo) {
  // getenv tells an empty variable from a missing one, "" against null, and both have to count as
  // not configured.
  for (bool empty : {true, false}) {
    if (empty) setenv("SORVANEL_GITLAB_CLIENT_ID", "", 1);
    else unsetenv("SORVANEL_GITLAB_CLIENT_ID");
    auto answer = http_get("/oauth/start");
    // The user's browser opens this route, so the answer is a page to read instead of a redirect.
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.header("Location"));
    EXPECT_NE(answer.body.find("<h3>GitLab isn't configured yet.</h3><p>Set SORVANEL_GITLAB_CLIENT_ID (and "
                               "SORVANEL_GITLAB_HOST) and restart Sorvanel.</p>"),
              std::string::npos)
        << answer.body;
    EXPECT_EQ(status(), R"({"configured":false,"connected":false,"user":""})");
  }
  EXPECT_EQ(fake.log(), "");
}

TEST_F(GitLabLinking, StatusInEachState) {
  auto answer = http_get("/api/gitlab");
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
  // A link counts once its token is a string; host and user may be missing. With the token 5 the
  // link is dropped as a whole, so the user "ann" is not reported either. A file that does not
  // parse counts as no link, and the route still answers.
  struct Case {
    const char* link;  // nullptr: no link file
    const char* expected;
  } cases[] = {
      {nullptr, R"({"configured":true,"connected":false,"user":""})"},
      {EARLIER_LINK, R"({"configured":true,"connected":true,"user":"ann"})"},
      {R"({"token":"t"})", R"({"configured":true,"connected":true,"user":""})"},
      {R"({"token":"t","user":"a\"b"})", R"({"configured":true,"connected":true,"user":"a\"b"})"},
      {R"({"token":5,"user":"ann"})", R"({"configured":true,"connected":false,"user":""})"},
      {"{", R"({"configured":true,"connected":false,"user":""})"},
  };
  for (const auto& c : cases) {
    // Clears the file of the case before, which the nullptr case needs. The status must follow
    // each change, so the link cannot be remembered between requests.
    fs::remove(link_file());
    if (c.link) write_text(link_file(), c.link);
    EXPECT_EQ(status(), c.expected) << (c.link ? c.link : "no file");
  }
}

TEST_F(GitLabLinking, EmptyHostSettingMeansTheDefaultHost) {
  setenv("SORVANEL_GITLAB_HOST", "", 1);
  // Only the redirect's address is read and never visited, so the test does not contact the
  // default host.
  EXPECT_TRUE(start().starts_with("https://" + publish::default_gitlab_host() + "/oauth/authorize?client_id="));
  EXPECT_EQ(publish::gitlab_host(), publish::default_gitlab_host());
}

// The hash is taken of the verifier's text as it stands. The expected value contains '-' and has
// no '=' at its end, so it also fixes the URL-safe alphabet without padding.
TEST(PkceChallenge, IsTheBase64urlSha256OfTheVerifier) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(publish::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
