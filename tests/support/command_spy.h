// Records every run of the named programs: a wrapper of each, placed first on PATH, writes its
// arguments to a log and then runs the real program with them. The log is a FIFO, which a
// confined program can write to although its file system is read-only.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

// The full path of the program that PATH names now ("/usr/bin/<name>" when none).
std::string program_path(const std::string& name);

class CommandSpy {
 public:
  explicit CommandSpy(const std::vector<std::string>& programs);
  ~CommandSpy();
  // Every run so far: the program name followed by its arguments.
  std::vector<std::vector<std::string>> calls() const;
  // The whole log as text (one argument per line), for searching.
  std::string log() const;

 private:
  TempDir dir_{SHARED_TEMP};  // seen by confined programs too
  std::string old_path_;
  int fifo_ = -1;             // held open for reading and writing: writers never wait for a reader
  mutable std::string log_;   // what has been read from the FIFO so far
};

}  // namespace test_support
