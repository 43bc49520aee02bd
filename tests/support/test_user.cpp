#include "support/test_user.h"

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
  std::vector<std::string> args{"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  command.program = "setpriv";
  command.args = std::move(args);
  return command;
}

}  // namespace test_support
