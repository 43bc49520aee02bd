// GET /api/session-stats against the loopback fake engine, and the number form of its totals.
#include "publish/chat/usage.h"

#include <chrono>
#include <gtest/gtest.h>

#include "publish/state.h"
#include "support/control_server.h"
#include "support/fake_engine.h"
#include "support/http_client.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeEngineServer;

struct Engine : FakeEngineServer {
  Engine() {
    test_support::control_server();
    register_with(*publish::APP.get());
  }
};

json session(json cost, json input, json output, json reasoning) {
  return {{"cost", cost}, {"tokens", {{"input", input}, {"output", output}, {"reasoning", reasoning}}}};
}

TEST(UsageNumber, ShortestDecimalWithoutExponent) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "0"},
      {0.75, "0.75"},
      {70.0, "70"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {123456789012345.0, "123456789012345"},
      {1e-7, "0.0000001"},
      {2.5e-5, "0.000025"},
      {-1.5, "-1.5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(publish::usage_number(value), text) << value;
}

TEST(UsageTotals, SumsCostAndTheThreeTokenCounts) {
  const std::vector<std::pair<json, std::pair<double, double>>> cases = {
      {json::array({session(0.5, 10, 20, 5), session(0.25, 10, 20, 5)}), {0.75, 70}},
      {json::array({session(1, 2u, -1, 0.5)}), {1, 1.5}},
      {json::array({session("0.5", "10", nullptr, true), json::object(), 7, json::array(),
                    json{{"cost", 2}, {"tokens", 9}}}),
       {2, 0}},
      {json{{"cost", 5}}, {0, 0}},
      {nullptr, {0, 0}},
  };
  for (const auto& [sessions, totals] : cases) {
    auto summed = publish::usage_totals(sessions);
    EXPECT_EQ(summed.cost, totals.first) << sessions.dump();
    EXPECT_EQ(summed.tokens, totals.second) << sessions.dump();
  }
}

TEST(SessionStats, AnswersTheSumsOfTheEnginesSessions) {
  Engine engine;
  engine.set_sessions(json::array({session(0.5, 10, 20, 5), session(0.25, 10, 20, 5)}));
  auto answer = test_support::http_get("/api/session-stats");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"costEur":0.75,"tokens":70})");
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_FALSE(answer.header("Access-Control-Allow-Origin"));
  EXPECT_EQ(engine.calls().back().method + " " + engine.calls().back().target, "GET /session");
}

TEST(SessionStats, WritesLargeTotalsWithoutExponent) {
  Engine engine;
  engine.set_sessions(json::array({session(1e6, 4000000000000000000.0, 6000000000000000000.0, 0)}));
  EXPECT_EQ(test_support::http_get("/api/session-stats").body, R"({"costEur":1000000,"tokens":10000000000000000000})");
}

TEST(SessionStats, ZerosWhenTheEngineIsDownOrAnswersNoList) {
  test_support::control_server();
  EXPECT_EQ(test_support::http_get("/api/session-stats").body, R"({"costEur":0,"tokens":0})");
  Engine engine;
  engine.set_sessions(json{{"error", "nope"}});
  EXPECT_EQ(test_support::http_get("/api/session-stats").body, R"({"costEur":0,"tokens":0})");
}

TEST(SessionStats, AStalledEngineIsGivenUpWithinSeconds) {
  Engine engine;
  engine.stall();
  auto started = std::chrono::steady_clock::now();
  auto answer = test_support::http_get("/api/session-stats");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.body, R"({"costEur":0,"tokens":0})");
  EXPECT_LT(took, 10s) << "the usage call must not wait for an engine that hangs";
  ASSERT_FALSE(engine.calls().empty());
}

}  // namespace
