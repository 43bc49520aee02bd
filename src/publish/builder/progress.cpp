#include "publish/builder/progress.h"

#include <algorithm>
#include <initializer_list>

#include "publish/builder/edits.h"

namespace publish {
namespace {

struct StageRule {
  const char* name;
  std::initializer_list<std::string_view> markers;  // empty: reached as soon as the page starts
};

const StageRule kStages[] = {
    {"writing", {}},
    {"layout", {"<style", "<section", "<main", "<header"}},
    {"photos", {"<img"}},
    {"form", {"<form", "<input", "<textarea"}},
    {"final", {"</body", "</html"}},
};

// Longest marker less one: an occurrence that was not in the text before a delta must start
// at most this many bytes before the delta.
constexpr size_t kOverlap = 13;  // "<<<<<<< SEARCH" is the longest marker, 14 bytes

bool reached(const StageRule& stage, std::string_view page, std::string_view unseen) {
  if (stage.markers.size() == 0) return !page.empty();
  for (auto marker : stage.markers) {
    if (find_ci(unseen, marker)) return true;
  }
  return false;
}

}  // namespace

void MakeProgress::on_delta(std::string_view delta, const Emit& emit) {
  answer_.append(delta);
  if (!page_start_) find_page_start();
  size_t say_end = page_start_.value_or(answer_.size());
  if (say_end > said_) {
    emit({{"t", "say"}, {"v", answer_.substr(said_, say_end - said_)}});
    said_ = say_end;
  }
  if (page_start_) send_stages(emit);
}

// Searching only the bytes that could hold a new occurrence finds exactly what a search of the
// whole answer would: an earlier occurrence would already have set the start.
void MakeProgress::find_page_start() {
  size_t from = start_scanned_ > kOverlap ? start_scanned_ - kOverlap : 0;
  std::string_view unseen = std::string_view(answer_).substr(from);
  start_scanned_ = answer_.size();
  size_t at = find_ci_at(unseen, "<!doctype");
  if (at == std::string::npos) at = find_ci_at(unseen, "<html");
  if (at == std::string::npos) at = unseen.find("<<<<<<< SEARCH");
  if (at != std::string::npos) page_start_ = from + at;
}

void MakeProgress::send_stages(const Emit& emit) {
  std::string_view page = std::string_view(answer_).substr(*page_start_);
  size_t from = stages_scanned_ > kOverlap ? stages_scanned_ - kOverlap : 0;
  std::string_view unseen = page.substr(std::min(from, page.size()));
  stages_scanned_ = page.size();
  for (size_t i = 0; i < std::size(kStages); ++i) {
    if (stages_sent_[i] || !reached(kStages[i], page, unseen)) continue;
    stages_sent_[i] = true;
    emit({{"t", "step"}, {"v", kStages[i].name}});
  }
}

}  // namespace publish
