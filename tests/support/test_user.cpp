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

std::vector<std::string> as_user(uid_t user, std::vector<std::string> program) {
  if (user == geteuid()) return program;
  std::string id = std::to_string(user);
  std::vector<std::string> command{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  command.insert(command.end(), program.begin(), program.end());
  return command;
}

}  // namespace test_support
