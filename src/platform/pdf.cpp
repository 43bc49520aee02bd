#include "platform/pdf.h"

#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/known_dirs.h"
#include "platform/process.h"

namespace platform {
namespace {

constexpr const char* READER = "sorvanel-pdf-text";
constexpr int READER_REFUSED = 2;  // the reader's status for a document it cannot read
constexpr size_t ERROR_TEXT = 4096;

// The reader beside the executable, as a path another program can use.
std::expected<std::string, std::string> reader_path() {
  std::filesystem::path folder = program_folder();
  if (folder.empty()) return std::unexpected("the PDF reader cannot be found");
  return real_path(folder / READER).string();
}

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

std::string why_it_failed(const Finished& finished) {
  // SIGKILL comes from nothing but the CPU limit's hard bound (and the kernel's last resort).
  if (finished.timed_out || finished.signal == SIGXCPU || finished.signal == SIGKILL) {
    return "reading the document took too long";
  }
  if (finished.output_cut) return "the reader gave more text than was asked for";
  if (finished.exit_code == READER_REFUSED && !finished.err.empty()) return first_line(finished.err);
  // The library's own allocator says so before it aborts.
  if (finished.signal == SIGABRT && finished.err.starts_with("Out of memory")) {
    return "the document needs too much memory";
  }
  if (finished.signal != 0) return "the PDF reader crashed on it (signal " + std::to_string(finished.signal) + ")";
  return "the PDF reader failed on it (status " + std::to_string(finished.exit_code) + ")";
}

}  // namespace

std::expected<std::string, std::string> pdf_text(int fd, size_t enough, const PdfLimits& limits) {
  auto reader = reader_path();
  if (!reader) return std::unexpected(reader.error());
  auto cpu_seconds = static_cast<rlim_t>(limits.cpu.count());
  Command command{.program = *reader,
                  .args = {std::to_string(enough), std::to_string(limits.max_text)},
                  .clear_env = true,
                  .descriptors = {{fd, 0}},
                  // SIGXCPU at the CPU limit, SIGKILL a little later should the reader block it.
                  .limits = {{RLIMIT_AS, {limits.address_space, limits.address_space}},
                             {RLIMIT_CPU, {cpu_seconds, cpu_seconds + 2}},
                             {RLIMIT_CORE, {0, 0}}},
                  .timeout = limits.wall,
                  .max_output = limits.max_text + ERROR_TEXT};
  auto finished = run(command);
  if (!finished) return std::unexpected(finished.error());
  if (!finished->ok() || finished->output_cut) return std::unexpected(why_it_failed(*finished));
  return std::move(finished->out);
}

std::expected<std::string, std::string> pdf_text(std::string_view bytes, size_t enough, const PdfLimits& limits) {
  int fd = ::memfd_create("pdf", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected("no memory file for the document");
  bool written = write_all(fd, bytes);
  auto text = written ? pdf_text(fd, enough, limits) : std::unexpected(std::string("no room for the document"));
  ::close(fd);
  return text;
}

}  // namespace platform
