// Captures what the process writes to standard error while an action runs.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

namespace test_support {

template <class Action>
std::string captured_stderr(Action action) {
  fflush(stderr);
  int saved = dup(2);
  FILE* sink = tmpfile();
  dup2(fileno(sink), 2);
  action();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  rewind(sink);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, sink)) > 0) text.append(buffer, n);
  fclose(sink);
  return text;
}

}  // namespace test_support
