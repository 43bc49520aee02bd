// The real control server on 127.0.0.1:4272, started once per test process (every test runs
// in a network namespace of its own, so the port is free) with a temporary data directory
// and the fixture shell bundle.
#pragma once

#include <filesystem>

namespace test_support {

struct ControlServer {
  std::filesystem::path data_dir;   // DATA_DIR of this process
  std::filesystem::path shell_dir;  // a copy of tests/fixtures/shell
};

// Starts the server on first use; later calls give the same one.
const ControlServer& control_server();

}  // namespace test_support
