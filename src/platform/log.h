// The program's log: one plain line on standard error that begins "[sorvanel] ".
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Writes "[sorvanel] " + text + "\n" to standard error in one write, so that lines of
// concurrent threads never interleave.
void log_line(std::string_view text);

// The text with control characters (and DEL) written as \n, \r, \t or \xNN, so that text from
// outside can never split a log line or forge another one.
std::string escape_controls(std::string_view text);

}  // namespace platform
