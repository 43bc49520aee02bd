// Grounding tests work in the data directory of the test process's control server and in a
// library folder of their own; each starts with no packs.json, library setting or cache.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/control_server.h"
#include "support/temp_dir.h"

namespace test_support {

class GroundingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = control_server().data_dir;
    std::filesystem::remove(data / "packs.json");
    std::filesystem::remove(data / "library_path.txt");
    std::filesystem::remove_all(data / "libcache");
  }
  void TearDown() override { SetUp(); }
  // Makes `library` the library folder.
  void use_library() { write_text(data / "library_path.txt", library.path().string()); }
  void write_doc(const std::filesystem::path& relative, const std::string& text) {
    write_text(library / relative, text);
  }

  std::filesystem::path data;
  TempDir library;
};

}  // namespace test_support
