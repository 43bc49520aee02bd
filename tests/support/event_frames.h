// Reading the frames of a server-sent event stream that the program wrote.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

// The events of a stream body, each frame checked (as a test expectation) to be "data: " +
// one JSON object in compact form with sorted keys + two line feeds.
std::vector<nlohmann::json> frames_of(const std::string& body);

}  // namespace test_support
