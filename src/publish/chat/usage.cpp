/*
 * Answers the usage request by fetching the engine's session list, adding up cost and tokens over
 * it and writing both sums as JSON numbers. A failed fetch becomes a null value, which holds no
 * sessions, so the reply is still a 200 with zeros.
 */
#include "publish/chat/usage.h"

#include <charconv>
#include <cmath>

#include "publish/chat/engine_calls.h"
#include "publish/request_utils.h"

namespace publish {
namespace {

using nlohmann::json;

double number_at(const json& value, std::string_view name) {
  if (!value.is_object()) return 0;
  auto found = value.find(name);
  return found != value.end() && found->is_number() ? found->get<double>() : 0;
}

}  // namespace

UsageTotals usage_totals(const json& sessions) {
  UsageTotals totals;
  for (const json& session : handle_::array_items(sessions).value_or(json::array_t{})) {
    totals.cost += number_at(session, "cost");
    // value() throws on anything but an object, hence the check first; the null used instead makes
    // number_at add 0 three times.
    json tokens = session.is_object() ? session.value("tokens", json()) : json();
    totals.tokens += number_at(tokens, "input");
    totals.tokens += number_at(tokens, "output");
    totals.tokens += number_at(tokens, "reasoning");
  }
  return totals;
}

std::string usage_number(double value) {
  if (value == 0) return "0";  // -0 too
  // Sums of JSON numbers stay finite unless they overflow; JSON has no infinity to write.
  if (!std::isfinite(value)) return "0";
  char text[400];  // the longest fixed form of a double (about 330 digits) fits
  // Without a precision argument, to_chars writes the shortest digits that read back to the same
  // double. It adds no terminating zero, so the string's end comes from written.ptr.
  auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, written.ptr);
}

Response session_stats_route(const Request&) {
  auto sessions = engine_json({std::string(ENGINE_BASE) + "/session"}, engine_limits().usage);
  UsageTotals totals = usage_totals(sessions.value_or(nullptr));
  return json_response_private(
      200, "{\"costEur\":" + usage_number(totals.cost) + ",\"tokens\":" + usage_number(totals.tokens) + "}");
}

}  // namespace publish
