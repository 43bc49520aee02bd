// A loopback HTTPS update feed: a throwaway minisign key pair, a self-signed certificate that
// curl is told to trust (CURL_CA_BUNDLE), and `openssl s_server` answering each path with a
// file that holds the whole HTTP answer, so a test can also cut an answer short.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  // The whole .minisig text for `bytes`, signed with this feed's key; an empty comment leaves
  // minisign's own (a time stamp and the file name).
  std::string sign(const std::string& bytes, const std::string& trusted_comment, bool legacy = false) const;
  static std::string base64(const std::string& bytes);
  // Makes curl trust this feed's certificate (the latest feed made is trusted).
  void trust() const;

 private:
  TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
};

// A plain-HTTP loopback server that answers every request with a chunked body of up to `total`
// bytes and no length, one connection at a time, and counts the body bytes it got out.
class ChunkedSource {
 public:
  explicit ChunkedSource(std::uint64_t total);
  ~ChunkedSource();
  ChunkedSource(const ChunkedSource&) = delete;
  ChunkedSource& operator=(const ChunkedSource&) = delete;
  bool ok() const { return listener_ >= 0; }
  std::string url(const std::string& name) const;
  // The body bytes the connections so far took, once none is open any more (waits up to 60 s).
  std::uint64_t sent_when_closed() const;

 private:
  void serve();
  void answer(int connection);

  std::uint64_t total_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> open_{false};
  std::atomic<bool> stopping_{false};
  std::thread serving_;
};

// One entry of a crafted archive: its kind as tar lists it ('-' file, 'd' folder, 'l' link,
// 'h' hard link, 'c' character device, 'p' named pipe), mode, size of a file's content (the
// letter "x" repeated) and a link's target. With more than one copy, that many entries alike,
// named `name` followed by 0, 1, 2 and so on.
struct CraftedEntry {
  std::string name;
  char kind = '-';
  unsigned mode = 0644;
  std::size_t size = 0;
  std::string target;
  std::size_t copies = 1;
};

// A gzip tar archive of the stand-in application (as app_archive) with `extra` entries after
// it, written by Python's tarfile, so no privilege is needed for device nodes or modes.
std::string crafted_archive(const std::string& version, const std::vector<CraftedEntry>& extra);

// A gzip tar archive holding sorvanel/sorvanel, a script that prints `version`, and a resource.
std::string app_archive(const std::string& version);
std::string read_file(const std::filesystem::path& path);

}  // namespace test_support
