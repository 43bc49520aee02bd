#include "lib/engine_record.h"

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace engine_record {
namespace {

// A recorded pid names the recorded process only while its start time matches: pids are reused.
bool same_process(pid_t pid, unsigned long long start) {
  auto now = start_time(pid);
  return now && *now == start;
}

}  // namespace

fs::path path(const fs::path& data_dir) { return data_dir / "engine-process"; }

std::optional<unsigned long long> start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields after it follow the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;  // it has ended
  // The state is field 3; the start time is field 22.
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

void write(const fs::path& data_dir, pid_t engine) {
  pid_t program = ::getpid();
  auto engine_start = start_time(engine);
  auto program_start = start_time(program);
  if (!engine_start || !program_start) return;  // the engine ended at once: nothing to find later
  std::string text = std::to_string(engine) + " " + std::to_string(*engine_start) + " " + std::to_string(program) +
                     " " + std::to_string(*program_start) + "\n";
  (void)platform::write_file_atomic(path(data_dir), text);
}

void remove(const fs::path& data_dir) {
  std::error_code ignored;
  fs::remove(path(data_dir), ignored);
}

std::optional<pid_t> left_engine(const fs::path& data_dir) {
  auto text = platform::read_file(path(data_dir));
  if (!text) return std::nullopt;
  std::istringstream fields(*text);
  pid_t engine = 0, program = 0;
  unsigned long long engine_start = 0, program_start = 0;
  if (!(fields >> engine >> engine_start >> program >> program_start)) return std::nullopt;
  if (engine <= 1 || !same_process(engine, engine_start)) return std::nullopt;
  if (same_process(program, program_start)) return std::nullopt;
  return engine;
}

}  // namespace engine_record
