// What the shell sees while a page streams in: the model's chat sentence as "say" text, and the
// five stages of the page as "step" events. Fed one content delta at a time.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace publish {

class MakeProgress {
 public:
  using Emit = std::function<void(const nlohmann::json& event)>;

  // Appends the delta to the answer and emits, in order, the say text it adds and the stages
  // it reaches.
  void on_delta(std::string_view delta, const Emit& emit);

  // Everything streamed so far.
  const std::string& answer() const { return answer_; }

 private:
  void find_page_start();
  void send_stages(const Emit& emit);

  std::string answer_;
  std::optional<size_t> page_start_;  // where the page or the first edit block begins
  size_t said_ = 0;                   // bytes of the answer already sent as say text
  std::array<bool, 5> stages_sent_{};
  size_t start_scanned_ = 0;   // bytes of the answer searched for the page start
  size_t stages_scanned_ = 0;  // bytes of the page part searched for stage markers
};

}  // namespace publish
