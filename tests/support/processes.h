// Finding the processes that work in a folder, to check that nothing a test started is left.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

// Live processes (zombies excluded) whose working directory lies inside the folder.
std::vector<pid_t> processes_working_in(const std::filesystem::path& folder);

// Waits until no process works inside the folder; true when none is left within the time.
bool no_process_left_in(const std::filesystem::path& folder,
                        std::chrono::milliseconds wait = std::chrono::seconds(10));

// Children of this process running the named program (zombies that were never reaped included).
std::vector<pid_t> children_named(const std::string& program);

// Waits until this process has no child running the named program; true when none is left in time.
bool no_child_named(const std::string& program, std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace test_support
