// Finding the processes that work in a folder, to check that nothing a test started is left.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

// Live processes (zombies excluded) whose working directory lies inside the folder.
std::vector<pid_t> processes_working_in(const std::filesystem::path& folder);

// Waits until no process works inside the folder; true when none is left within the time.
bool no_process_left_in(const std::filesystem::path& folder,
                        std::chrono::milliseconds wait = std::chrono::seconds(10));

// The first word of the command line (the program's name as it was started) of every live
// process whose name lies inside the folder: a link to a program placed there marks every
// process that runs through it, whoever started it and however it left its parent.
std::vector<std::string> programs_started_from(const std::filesystem::path& folder);

// Waits until no process runs a program from inside the folder; true when none is left in time.
bool no_program_left_from(const std::filesystem::path& folder, std::chrono::milliseconds wait);

// The processes below this one (its children, theirs, and so on), by their parents as this
// process sees them: across process-id namespaces too.
std::vector<pid_t> descendants_of(pid_t ancestor);

// The id here of the live process that knows itself by `own_id` (its id in the innermost
// process-id namespace it runs in) and whose environment holds `entry` ("NAME=value"), which
// tells it apart from processes of other namespaces with the same own id.
std::optional<pid_t> process_known_as(pid_t own_id, const std::string& entry);

// Children of this process running the named program (zombies that were never reaped included).
std::vector<pid_t> children_named(const std::string& program);

// Waits until this process has no child running the named program; true when none is left in time.
bool no_child_named(const std::string& program, std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace test_support
