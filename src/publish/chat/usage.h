// The usage totals of the agent's sessions: what they cost and how many tokens they used.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "publish/response.h"

namespace publish {

struct UsageTotals {
  double cost = 0;    // in euros
  double tokens = 0;  // input, output and reasoning together
};

// The sums over the engine's session list; members that are missing or not numbers add 0, and
// anything but a list has no sessions.
UsageTotals usage_totals(const nlohmann::json& sessions);

// The number in its shortest decimal form that reads back to the same value, never with an
// exponent; a whole number has no fraction part ("0", "0.75", "70", "1000000000000000000000").
std::string usage_number(double value);

// GET /api/session-stats: {"costEur":C,"tokens":T}; zeros when the engine gives no list.
Response session_stats_route(const Request& request);

}  // namespace publish
