#include "support/control_server.h"

#include <cstdlib>

#include "platform/app_handle.h"
#include "publish/server.h"
#include "support/http_client.h"

namespace fs = std::filesystem;

namespace test_support {

const ControlServer& control_server() {
  static const ControlServer server = [] {
    std::string pattern = (fs::temp_directory_path() / "sorvanel-server-XXXXXX").string();
    fs::path root = mkdtemp(pattern.data());
    ControlServer made{root / "data", root / "shell"};
    fs::create_directories(made.data_dir / "projects");
    fs::copy(fs::path(SORVANEL_TEST_DIR) / "fixtures" / "shell", made.shell_dir, fs::copy_options::recursive);
    publish::start(made.data_dir, made.shell_dir, platform::AppHandle());
    wait_for_listen(publish::CONTROL_PORT);
    return made;
  }();
  return server;
}

}  // namespace test_support
