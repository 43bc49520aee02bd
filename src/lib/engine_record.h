// The record of the engine this program started, kept in DATA_DIR, so that a later run can
// stop an engine that a crashed run left on the engine's port, and tell it from a program that
// is none of ours.
#pragma once

#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace engine_record {

// The file, DATA_DIR/engine-process: the engine's pid and start time, then the same for the
// program that started it.
std::filesystem::path path(const std::filesystem::path& data_dir);

// The process's start time in clock ticks since boot (/proc/<pid>/stat); none when no live
// process has that pid.
std::optional<unsigned long long> start_time(pid_t pid);

// Writes the record for an engine this program has just started, in one step.
void write(const std::filesystem::path& data_dir, pid_t engine);

// Removes the record.
void remove(const std::filesystem::path& data_dir);

// The engine an earlier run of this program left behind: the recorded engine is still alive
// with its recorded start time and the program that started it is gone. None otherwise (no
// record, the engine is gone, or it belongs to another running instance).
std::optional<pid_t> left_engine(const std::filesystem::path& data_dir);

}  // namespace engine_record
