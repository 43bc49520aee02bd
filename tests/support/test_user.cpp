/*
 * Decides whether a test program can run as a given user, wraps its command in setpriv where the
 * user must change, and parses a probe's output into a map.
 */
#include "support/test_user.h"

#include <sstream>
#include <unistd.h>

namespace test_support {

uid_t user_for(uid_t wanted) {
  if (wanted == ROOT || geteuid() == ROOT) return wanted;
  return geteuid();
}

std::optional<std::string> cannot_run_as(uid_t user) {
  if (user == geteuid() || geteuid() == ROOT) return std::nullopt;
  return "running a program as user " + std::to_string(user) + " needs root; the tests run as user " +
         std::to_string(geteuid());
}

platform::Command switched_to(uid_t user, platform::Command command) {
  if (user == geteuid()) return command;
  std::string id = std::to_string(user);
  // The "--" ends setpriv's own options, so arguments of the wrapped program that start with a
  // dash still reach that program.
  std::vector<std::string> args{"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  command.program = "setpriv";
  command.args = std::move(args);
  return command;
}

std::expected<std::map<std::string, std::string>, std::string> probe_answers(uid_t user, platform::Command probe) {
  probe = switched_to(user, std::move(probe));
  probe.out = platform::Stream::pipe;
  probe.err = platform::Stream::pipe;
  auto finished = platform::run(probe);
  if (!finished) return std::unexpected(finished.error());
  std::map<std::string, std::string> answers;
  std::istringstream lines(finished->out);
  // Pairs are split at white space, so an answer is one word; a repeated name keeps its last
  // answer, and a final name without one is dropped.
  for (std::string name, answer; lines >> name >> answer;) answers[name] = answer;
  if (answers.empty()) return std::unexpected("the probe answered nothing; it wrote: " + finished->err);
  return answers;
}

}  // namespace test_support
