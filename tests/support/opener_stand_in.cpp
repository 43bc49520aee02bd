/*
 * Puts a small shell script ahead of the real opener on PATH and reads back the file it writes.
 * The script and the reader share nothing but that file in dir_, so opened() polls it. PATH
 * belongs to the whole process and is changed for the lifetime of the object.
 */
#include "support/opener_stand_in.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/opener.h"

namespace test_support {

OpenerStandIn::OpenerStandIn() {
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "";
  auto script = dir_ / platform::opener_program();
  // The script finds its folder from $0, so it needs no path written into it.
  write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened.txt\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
}

OpenerStandIn::~OpenerStandIn() { setenv("PATH", old_path_.c_str(), 1); }

std::vector<std::string> OpenerStandIn::opened(size_t count, int seconds) const {
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  do {
    // The whole file is read again on each round, so earlier lines must go or they would count
    // twice. The do loop reads once even when `seconds` is 0.
    lines.clear();
    std::ifstream in(dir_ / "opened.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return lines;
}

}  // namespace test_support
