// Child processes with explicit argument lists: never a shell. Every child is started from one
// thread that lives as long as the program, so a child dies with the program, never earlier.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace platform {

// Where a child's standard output or error goes.
enum class Stream {
  pipe,     // run(): captured into the result; spawn(): an fd the caller reads
  discard,  // /dev/null
  inherit,  // the parent's own stream
  relay,    // a pipe the program reads and writes on to its own standard error, so that no
            // stream of the program's (a terminal, a journal's socket) reaches the child
};

struct Command {
  std::string program;                 // a path, or a name looked up in trusted_search_path()
  std::vector<std::string> args;       // the arguments after the program name
  std::filesystem::path cwd;           // empty: the parent's working directory
  std::vector<std::pair<std::string, std::string>> env;  // set or override these
  std::vector<std::string> env_unset;  // remove these from the inherited environment
  bool clear_env = false;              // start from an empty environment instead
  // Which inherited variables the child keeps. Unset: all but the program's secrets, with PATH
  // cut down to trusted_search_path(). Set (a confined child): only those it admits, PATH as it
  // is, since what the child finds on it runs inside the sandbox.
  bool (*inherits)(std::string_view name) = nullptr;
  // Bytes fed to the child through pipes, by the child's descriptor number (0 is standard
  // input; 3 and up reach the child as /dev/fd/N). Without an entry for 0, standard input
  // is /dev/null. Secrets travel this way, never as arguments.
  std::vector<std::pair<int, std::string>> inputs;
  // Descriptors of ours handed to the child by its descriptor number: a file itself rather than
  // a copy of its bytes. They stay the caller's to close.
  std::vector<std::pair<int, int>> descriptors;
  // Resource limits (RLIMIT_AS, RLIMIT_CPU, ...) set in the child before the program starts.
  std::vector<std::pair<int, rlimit>> limits;
  Stream out = Stream::pipe;
  Stream err = Stream::pipe;
  bool own_process_group = false;      // the child leads a new process group
  // Every child is killed when the program ends (SIGKILL as its parent-death signal), however
  // the program ends; true lets this one live on (the opener and the browser it starts).
  bool outlives_program = false;
  // run() only: kill the child (and its group, if it has one) after this long.
  std::optional<std::chrono::milliseconds> timeout;
  // run() only: keep at most this many bytes of each captured stream; a child that writes more
  // is killed, so a runaway one costs no more memory than this.
  std::optional<size_t> max_output;
};

struct Finished {
  int exit_code = -1;      // the exit status, or -1 when a signal ended the child
  int signal = 0;          // the signal that ended it, or 0
  bool timed_out = false;
  bool output_cut = false;  // killed for writing more than max_output
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0; }
};

// A started child. The caller owns the descriptors it asked for and must reap the pid.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of standard output when Stream::pipe was asked for
  int err = -1;  // read end of standard error when Stream::pipe was asked for
};

// Starts the command and waits for it, capturing what was asked for.
std::expected<Finished, std::string> run(const Command& command);

// Starts the command and returns at once. Inputs are fed by a background writer.
std::expected<Child, std::string> spawn(const Command& command);

// Starts the command, returns at once and reaps it in the background (the opener, for one).
std::expected<void, std::string> spawn_detached(const Command& command);

// Waits for a child and returns its exit code (-1 when a signal ended it).
int wait_child(pid_t pid);

// Whether a child is still running, asked without waiting: false once it has ended (it is then
// reaped), an error when the pid is no child of ours any more.
std::expected<bool, std::string> child_running(pid_t pid);

// The folders of PATH in which the program looks up the programs it runs by name, and the PATH
// its own children get: PATH without the entries that are relative or lie where a confined
// program or another local user may write (/tmp, /dev/shm, the writable tool folders ~/.bun and
// ~/Library/pnpm, and the configuration folder that holds the data folder). "/bin:/usr/bin"
// when PATH is unset.
std::vector<std::string> trusted_search_path();

// Why the program cannot be started, or none when it can: a name is looked up in all of PATH,
// as the sandbox's launcher looks it up for a confined program. A launcher would start and only
// then fail to run a missing program, so callers ask first to give a clear reason.
std::optional<std::string> unstartable(const std::string& program);

// Reads a descriptor to its end and closes it.
std::string read_all_and_close(int fd);

}  // namespace platform
