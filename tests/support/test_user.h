// Tests that run a program once as root and once as a normal user. Changing user needs root:
// when the tests themselves run as a normal user (a developer's `make test`), that user is the
// normal user of these tests, and the root case cannot be tried here.
#pragma once

#include "platform/process.h"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

constexpr uid_t ROOT = 0;
constexpr uid_t NOBODY = 65534;  // a user without any privilege

// The user a case asks for, as this test process can give it: root stays root; any other user
// is nobody when the tests run as root, else the user the tests run as.
uid_t user_for(uid_t wanted);

// Why this test process cannot start programs as `user`; none when it can.
std::optional<std::string> cannot_run_as(uid_t user);

// `command` run as `user`: through setpriv when that is another user than the tests' own, as it
// stands otherwise; everything but its program and arguments is kept.
platform::Command switched_to(uid_t user, platform::Command command);

// Runs a probe as `user` and reads what it printed as "name answer" lines. An error when it
// could not run or answered nothing (then with what it wrote to standard error).
std::expected<std::map<std::string, std::string>, std::string> probe_answers(uid_t user, platform::Command probe);

}  // namespace test_support
