// A loopback HTTPS update feed: a throwaway minisign key pair, a self-signed certificate that
// curl is told to trust (CURL_CA_BUNDLE), and `openssl s_server` answering each path with a
// file that holds the whole HTTP answer, so a test can also cut an answer short.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace test_support {

class UpdateFeed {
 public:
  UpdateFeed();
  ~UpdateFeed();
  bool ok() const { return pid_ > 0; }
  std::string url(const std::string& name) const;
  // The base64 text of the public-key file, as the application's settings hold it.
  std::string public_key() const;
  // The minisign secret key (without a password) that signs this feed's releases.
  std::filesystem::path secret_key_file() const { return dir_.path() / "key.sec"; }
  // The certificate that a client must trust to reach this feed.
  std::filesystem::path certificate() const { return dir_.path() / "tls.crt"; }
  // Serves `body` at /name; `declared_length` replaces the true Content-Length (a cut answer).
  void publish(const std::string& name, const std::string& body, std::optional<std::size_t> declared_length = {}) const;
  // The whole .minisig text for `bytes`, signed with this feed's key.
  std::string sign(const std::string& bytes, bool legacy = false) const;
  static std::string base64(const std::string& bytes);
  // Makes curl trust this feed's certificate (the latest feed made is trusted).
  void trust() const;

 private:
  TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
};

// A gzip tar archive holding sorvanel/sorvanel, a script that prints `version`, and a resource.
std::string app_archive(const std::string& version);
std::string read_file(const std::filesystem::path& path);

}  // namespace test_support
