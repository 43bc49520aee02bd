#include "support/fake_gitlab.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/process.h"

namespace fs = std::filesystem;

namespace test_support {

// Binary mode keeps the bytes unchanged.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

FakeGitLab::FakeGitLab() {
  fs::create_directories(repositories());
  auto made = platform::run(platform::Command{
      .program = "openssl",
      .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
               "subjectAltName=IP:127.0.0.1", "-keyout", (dir_ / "key.pem").string(), "-out", certificate().string()}});
  if (!made || !made->ok()) {
    error = "openssl: " + (made ? made->err : made.error());
    return;
  }
  // curl and git trust the certificate through their own settings; nothing goes to a proxy.
  setenv("CURL_CA_BUNDLE", certificate().c_str(), 1);
  setenv("GIT_SSL_CAINFO", certificate().c_str(), 1);
  for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    unsetenv(proxy);
  }
  auto child = platform::spawn(platform::Command{
      .program = "python3",
      .args = {(fs::path(SORVANEL_TEST_DIR) / "publish/fake_gitlab.py").string(), repositories().string(),
               certificate().string(), (dir_ / "key.pem").string(), (dir_ / "gitlab.log").string()},
      .err = platform::Stream::inherit});
  if (!child) {
    error = "python3: " + child.error();
    return;
  }
  // Stored before the port is read, so the destructor ends the child even when no port arrives.
  pid_ = child->pid;
  std::string port;
  char c;
  while (::read(child->out, &c, 1) == 1 && c != '\n') port.push_back(c);
  ::close(child->out);
  if (port.empty()) {
    error = "the fake did not say its port";
    return;
  }
  host = "127.0.0.1:" + port;
}

FakeGitLab::~FakeGitLab() {
  // The test matters: kill() with the initial -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    platform::wait_child(pid_);
  }
}

std::string FakeGitLab::log() const { return read_text(dir_ / "gitlab.log"); }

}  // namespace test_support
