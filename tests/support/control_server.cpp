#include "support/control_server.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/app_handle.h"
#include "publish/server.h"
#include "support/http_client.h"

namespace fs = std::filesystem;

namespace test_support {
namespace {

// The server's folder under /tmp, removed when the test process ends. A child forked from the
// test process that exits normally leaves it to the parent, whose server still uses it.
class ServerFolder {
 public:
  ServerFolder() {
    std::string pattern = (fs::temp_directory_path() / "sorvanel-server-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ServerFolder() {
    std::error_code ignored;
    if (getpid() == owner_) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  pid_t owner_ = getpid();
};

}  // namespace

const ControlServer& control_server() {
  static const ServerFolder root;
  static const ControlServer server = [] {
    ControlServer made{root.path() / "data", root.path() / "shell"};
    fs::create_directories(made.data_dir / "projects");
    fs::copy(fs::path(SORVANEL_TEST_DIR) / "fixtures" / "shell", made.shell_dir, fs::copy_options::recursive);
    publish::start(made.data_dir, made.shell_dir, platform::AppHandle());
    wait_for_listen(publish::CONTROL_PORT);
    return made;
  }();
  return server;
}

}  // namespace test_support
