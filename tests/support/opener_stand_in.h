// A recording stand-in for the system opener: an `xdg-open` placed first on PATH that appends
// each address it is given to a file, one per line.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

class OpenerStandIn {
 public:
  OpenerStandIn();
  ~OpenerStandIn();
  // The addresses opened so far; waits up to `seconds` for at least `count` of them (generous:
  // the opener starts in the background, and a loaded machine can take a while).
  std::vector<std::string> opened(size_t count = 0, int seconds = 30) const;

 private:
  TempDir dir_{SHARED_TEMP};  // the program does not look up programs in /tmp
  std::string old_path_;
};

}  // namespace test_support
