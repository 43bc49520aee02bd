#include "publish/projects.h"

#include <algorithm>
#include <array>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "publish/response.h"

namespace fs = std::filesystem;

namespace publish {
namespace {

constexpr size_t MESSAGE_LIMIT = 72;  // characters of a commit message that are kept

bool slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Runs git in the folder, waiting for it; every outcome is ignored.
void git_quietly(const fs::path& dir, std::vector<std::string> args) {
  (void)platform::run(project_git(dir, std::move(args)));
}

bool skipped_when_copying(const fs::path& name) {
  static constexpr std::array<std::string_view, 5> names = {".git", ".env", ".env.local", ".DS_Store",
                                                            "node_modules"};
  return std::ranges::find(names, name.native()) != names.end();
}

std::unexpected<std::string> fs_error(const fs::path& path, const std::error_code& ec) {
  return std::unexpected(path.string() + ": " + ec.message());
}

}  // namespace

std::string slugify(std::string_view name) {
  std::string lower = platform::to_lower(name);
  std::string slug;
  bool after_dash = false;
  for (size_t at = 0; at < lower.size();) {
    char32_t c = platform::next_char(lower, at);
    if (c < 0x80 && slug_char(static_cast<char>(c))) {
      slug.push_back(static_cast<char>(c));
      after_dash = false;
    } else if (!after_dash) {
      slug.push_back('-');
      after_dash = true;
    }
  }
  auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "site";
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

platform::Command project_git(const fs::path& dir, std::vector<std::string> args) {
  fs::path above = fs::absolute(dir).lexically_normal().parent_path();
  return platform::Command{.program = "git",
                           .args = std::move(args),
                           .cwd = dir,
                           .env = {{"GIT_CEILING_DIRECTORIES", above.string()}}};
}

std::vector<std::string> commit_identity_args() {
  return {"-c", "user.email=" + std::string(COMMIT_EMAIL), "-c", "user.name=Sorvanel"};
}

void commit_project(const fs::path& dir, std::string_view message) {
  std::error_code ec;
  if (!fs::is_directory(dir / ".git", ec)) git_quietly(dir, {"init", "-q"});
  git_quietly(dir, {"add", "-A"});
  std::string_view kept = platform::first_chars(message, MESSAGE_LIMIT);
  std::string text = platform::trim_white(kept).empty() ? std::string("snapshot") : std::string(kept);
  auto args = commit_identity_args();
  args.insert(args.end(), {"commit", "-q", "-m", text});
  git_quietly(dir, std::move(args));
}

std::expected<void, std::string> copy_dir(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fs_error(destination, ec);
  fs::directory_iterator listing(source, ec);
  if (ec) return fs_error(source, ec);
  for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fs_error(source, ec);
    const fs::path& from = it->path();
    if (skipped_when_copying(from.filename())) continue;
    fs::path to = destination / from.filename();
    if (fs::is_directory(from, ec)) {  // follows a link to a folder
      if (auto copied = copy_dir(from, to); !copied) return copied;
      continue;
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);  // follows a link to a file
    if (ec) return fs_error(from, ec);
  }
  if (ec) return fs_error(source, ec);
  return {};
}

void sort_projects(std::vector<ProjectEntry>& entries) {
  std::ranges::stable_sort(entries, [](const ProjectEntry& a, const ProjectEntry& b) { return a.ts > b.ts; });
}

std::string project_item_json(const ProjectEntry& entry) {
  return "{\"project\":" + json_str(entry.name) + ",\"ts\":" + std::to_string(entry.ts) +
         ",\"dir\":" + json_str(entry.dir) + "}";
}

}  // namespace publish
