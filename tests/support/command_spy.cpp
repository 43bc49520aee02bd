#include "support/command_spy.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace test_support {
namespace {

constexpr const char* END_OF_CALL = "<<end of call>>";

}  // namespace

std::string program_path(const std::string& name) {
  auto found = platform::run(platform::Command{.program = "sh", .args = {"-c", "command -v \"$0\"", name}});
  std::string path = found ? found->out : "";
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path.empty() ? "/usr/bin/" + name : path;
}

CommandSpy::CommandSpy(const std::vector<std::string>& programs) {
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "";
  for (const auto& name : programs) {
    auto script = dir_ / name;
    write_text(script, "#!/bin/sh\n{ printf '%s\\n' \"" + name + "\" \"$@\"; echo '" + END_OF_CALL + "'; } >> \"" +
                           (dir_ / "calls.log").string() + "\"\nexec \"" + program_path(name) + "\" \"$@\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
}

CommandSpy::~CommandSpy() { setenv("PATH", old_path_.c_str(), 1); }

std::string CommandSpy::log() const {
  std::ifstream in(dir_ / "calls.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::vector<std::string>> CommandSpy::calls() const {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(log());
  std::vector<std::string> call;
  for (std::string line; std::getline(in, line);) {
    if (line == END_OF_CALL) {
      calls.push_back(std::move(call));
      call.clear();
    } else {
      call.push_back(line);
    }
  }
  return calls;
}

}  // namespace test_support
