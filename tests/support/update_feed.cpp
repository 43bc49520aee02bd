#include "support/update_feed.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/process.h"

namespace test_support {
namespace fs = std::filesystem;

namespace {

bool ran(const platform::Command& command) {
  auto done = platform::run(command);
  return done && done->ok();
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{.sin_family = AF_INET};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

bool answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(uint16_t(port))};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return up;
}

}  // namespace

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

UpdateFeed::UpdateFeed() {
  fs::path root = dir_.path();
  fs::create_directories(root / "www");
  if (!ran({.program = "minisign", .args = {"-G", "-W", "-p", (root / "key.pub").string(), "-s", secret_key_file().string()}})) return;
  if (!ran({.program = "openssl", .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                           (root / "tls.key").string(), "-out", certificate().string()}})) {
    return;
  }
  trust();
  port_ = free_port();
  auto child = platform::spawn({.program = "openssl",
                                .args = {"s_server", "-quiet", "-HTTP", "-accept", "127.0.0.1:" + std::to_string(port_),
                                         "-cert", certificate().string(), "-key", (root / "tls.key").string()},
                                .cwd = root / "www",
                                .own_process_group = true});
  if (!child) return;
  for (int tries = 0; tries < 200 && !answers(port_); ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  pid_ = answers(port_) ? child->pid : -1;
  if (pid_ < 0) kill(-child->pid, SIGKILL);
}

UpdateFeed::~UpdateFeed() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    platform::wait_child(pid_);
  }
  unsetenv("CURL_CA_BUNDLE");
}

void UpdateFeed::trust() const { setenv("CURL_CA_BUNDLE", certificate().c_str(), 1); }

std::string UpdateFeed::url(const std::string& name) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::string UpdateFeed::public_key() const { return base64(read_file(dir_.path() / "key.pub")); }

void UpdateFeed::publish(const std::string& name, const std::string& body, std::optional<std::size_t> declared_length) const {
  std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(declared_length.value_or(body.size())) + "\r\n\r\n";
  write_file(dir_.path() / "www" / name, head + body);
}

std::string UpdateFeed::sign(const std::string& bytes, bool legacy) const {
  fs::path file = dir_.path() / "to-sign";
  write_file(file, bytes);
  platform::Command command{.program = "minisign", .args = {"-S", "-s", secret_key_file().string(), "-m",
                                                            file.string(), "-t", "sorvanel test release"}};
  if (legacy) command.args.push_back("-l");
  if (!ran(command)) return "";
  return read_file(file.string() + ".minisig");
}

std::string UpdateFeed::base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s : {18, 12, 6, 0}) out += alphabet[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (i + 1 < bytes.size() ? (unsigned char)bytes[i + 1] << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string app_archive(const std::string& version) {
  TempDir dir;
  fs::path app = dir.path() / "sorvanel";
  fs::create_directories(app / "resources");
  write_file(app / "sorvanel", "#!/bin/sh\necho " + version + "\n");
  fs::permissions(app / "sorvanel", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  write_file(app / "resources" / "marker", version);
  fs::path archive = dir.path() / "app.tar.gz";
  if (!ran({.program = "tar", .args = {"-czf", archive.string(), "-C", dir.path().string(), "sorvanel"}})) return "";
  return read_file(archive);
}

}  // namespace test_support
