/*
 * Checks how MakeProgress turns the deltas of an answer into events: text before the page start is
 * said, and each stage is then sent once as a step. events_of() feeds a fresh MakeProgress for
 * each answer, so no state passes between cases, and flattens the JSON events into strings that
 * compare easily. The table fixes the exact events for chosen deltas, while the splitting test
 * compares many cuts of an answer with the same answer in one piece.
 */
#include "publish/builder/progress.h"

#include <gtest/gtest.h>

namespace {

// The events of a stream of deltas, written as "say:<text>" and "step:<stage>".
std::vector<std::string> events_of(const std::vector<std::string>& deltas) {
  publish::MakeProgress progress;
  std::vector<std::string> seen;
  for (const auto& delta : deltas) {
    progress.on_delta(delta, [&](const nlohmann::json& event) {
      seen.push_back(event["t"].get<std::string>() + ":" + event["v"].get<std::string>());
    });
  }
  return seen;
}

using Events = std::vector<std::string>;

TEST(MakeProgress, SayTextAndStagesFollowTheDeltas) {
  // A stage is sent with the delta that completes its marker: "<!do" is still said, then "ctype
  // html>" brings the writing step. Stages completed by one delta come in a fixed order, not in
  // that of the text: form, img and style give layout, photos, form.
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    Events events;
  } cases[] = {
      {"sentence, then a doctype in capitals",
       {"Here you go! ", "<!DOCTYPE html><html>"},
       {"say:Here you go! ", "step:writing"}},
      {"a marker split over two deltas keeps its first bytes in the say text",
       {"Sure, <!do", "ctype html>", "<body>"},
       {"say:Sure, <!do", "step:writing"}},
      {"one delta reaches three stages, in table order",
       {"Hi\n<!doctype html>", "<form><img src=x><style>"},
       {"say:Hi\n", "step:writing", "step:layout", "step:photos", "step:form"}},
      {"each stage only once",
       {"<html><main>", "<section><header>", "</body></html>", "</html>"},
       {"step:writing", "step:layout", "step:final"}},
      {"no page start: everything is said, no step",
       {"Just ", "words, ", "<style> too"},
       {"say:Just ", "say:words, ", "say:<style> too"}},
      {"<html> without a doctype starts the page", {"ok <HTML>", "<Input>"}, {"say:ok ", "step:writing", "step:form"}},
      {"an edit block starts the page", {"Making it blue.\n<<<<<<< SEARCH\n<h1>", "<TEXTAREA>"},
       {"say:Making it blue.\n", "step:writing", "step:form"}},
      {"the edit marker is case-sensitive", {"<<<<<<< search"}, {"say:<<<<<<< search"}},
      {"markers before the page start do not count", {"<img> first, ", "then <!doctype html>"},
       {"say:<img> first, ", "say:then ", "step:writing"}},
      {"a doctype wins over an earlier <html>", {"<html> and <!doctype html>"}, {"say:<html> and ", "step:writing"}},
      {"final stage on </body", {"<!doctype html>", "x</BODY"}, {"step:writing", "step:final"}},
  };
  for (const auto& c : cases) EXPECT_EQ(events_of(c.deltas), c.events) << c.name;
}

// However the answer is cut into deltas, the say text adds up to the same and the same stages
// are sent in the same order, markers split across deltas included.
TEST(MakeProgress, SplittingTheAnswerDifferentlyChangesNoOutcome) {
  // The third answer holds only near misses of the markers, so all of it is said and no step is
  // sent.
  const std::string answers[] = {
      "Fresh bread, warm words.\n<!DOCTYPE html><html><head><STYLE>b{}</style></head><body><img src=a>"
      "<TextArea></textarea></BODY></html>",
      "Edits ahead <<<<<<< SEARCH\n<h1>x</h1>\n=======\n<header><input></header>\n>>>>>>> REPLACE",
      "no page here <<<<<<< search <htm l>",
  };
  for (const auto& answer : answers) {
    // Cuts change how many say events there are, so their texts are joined before comparing; the
    // steps keep their order.
    auto split_up = [](const std::vector<std::string>& events) {
      std::pair<std::string, std::string> said_and_steps;
      for (const auto& e : events) {
        if (e.starts_with("say:")) said_and_steps.first += e.substr(4);
        else said_and_steps.second += e + ",";
      }
      return said_and_steps;
    };
    const auto whole = split_up(events_of({answer}));
    for (size_t a = 1; a < answer.size(); ++a) {
      // Starting at b = a makes the middle delta empty, so empty deltas are covered too.
      for (size_t b = a; b < answer.size(); b += 3) {
        auto split = split_up(events_of({answer.substr(0, a), answer.substr(a, b - a), answer.substr(b)}));
        ASSERT_EQ(split.second, whole.second) << "cut at " << a << " and " << b << " of: " << answer;
        // A marker cut in two has its first bytes said already; nothing else is added.
        ASSERT_TRUE(split.first.starts_with(whole.first)) << a << " " << b;
        // "<<<<<<< SEARCH" has 14 characters, so at most 13 of them can be said before the marker
        // is complete.
        ASSERT_LT(split.first.size(), whole.first.size() + 14) << a << " " << b;
      }
    }
  }
}

TEST(MakeProgress, AnswerIsEveryDeltaJoined) {
  publish::MakeProgress progress;
  // Only the first delta is said, yet the answer must also keep the page text that follows.
  for (auto delta : {"a", "<!doctype html>", "b"}) progress.on_delta(delta, [](const nlohmann::json&) {});
  EXPECT_EQ(progress.answer(), "a<!doctype html>b");
}

}  // namespace
