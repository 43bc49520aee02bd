/*
 * Splits a stream body at blank lines and parses each frame; a broken rule is a non-fatal test
 * failure, and an unterminated or non-JSON frame ends the reading with the events before it.
 */
#include "support/event_frames.h"

#include <gtest/gtest.h>

namespace test_support {

std::vector<nlohmann::json> frames_of(const std::string& body) {
  std::vector<nlohmann::json> events;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find("\n\n", at);
    EXPECT_NE(end, std::string::npos) << "unterminated frame: " << body.substr(at);
    if (end == std::string::npos) break;
    std::string frame = body.substr(at, end - at);
    EXPECT_TRUE(frame.starts_with("data: ")) << frame;
    auto event = nlohmann::json::parse(frame.substr(std::min<size_t>(6, frame.size())), nullptr, false);
    EXPECT_FALSE(event.is_discarded()) << "not JSON: " << frame;
    if (event.is_discarded()) break;
    // dump() writes sorted keys and no spaces, so {"b":1,"a":2} comes back as {"a":2,"b":1} and
    // fails.
    EXPECT_EQ(frame.substr(6), event.dump()) << "not compact with sorted keys";
    events.push_back(event);
    at = end + 2;
  }
  return events;
}

}  // namespace test_support
