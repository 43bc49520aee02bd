/*
 * Provides the servers and archives that updater tests download from. UpdateFeed makes its keys
 * and certificate, starts openssl on a loopback port, and then publish() only has to write files
 * into the folder being served. ChunkedSource runs its own accept loop on a thread and shares
 * atomic flags and a byte counter with the test's thread. The archive builders return the bytes of
 * a gzip tar, or an empty string when the tool they run fails, so callers should check for that
 * before publishing.
 */
#include "support/update_feed.h"

#include <arpa/inet.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/loopback_ports.h"

namespace test_support {
namespace fs = std::filesystem;

namespace {

bool ran(const platform::Command& command) {
  auto done = platform::run(command);
  return done && done->ok();
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

}  // namespace

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

UpdateFeed::UpdateFeed() {
  fs::path root = dir_.path();
  fs::create_directories(root / "www");
  // Each early return in this constructor leaves pid_ at -1, which is how ok() reports the
  // failure. The -W option makes a key without a password, so sign() can run without a prompt.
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
  // Waits for the server to listen, for 200 tries of 25 ms, so about 5 seconds of sleep at most.
  for (int tries = 0; tries < 200 && !port_answers(port_); ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  pid_ = port_answers(port_) ? child->pid : -1;
  if (pid_ < 0) kill(-child->pid, SIGKILL);
}

// The server is killed and reaped here in the body, before the member dir_ is destroyed and
// removes the folder it serves from.
UpdateFeed::~UpdateFeed() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    platform::wait_child(pid_);
  }
  unsetenv("CURL_CA_BUNDLE");
}

// The variable belongs to the whole process and holds one path, so a second feed replaces the
// first one's certificate, and destroying either feed clears it. A test that makes another feed
// must call trust() again on the one it wants to reach.
void UpdateFeed::trust() const { setenv("CURL_CA_BUNDLE", certificate().c_str(), 1); }

std::string UpdateFeed::url(const std::string& name) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::string UpdateFeed::public_key() const { return base64(read_file(dir_.path() / "key.pub")); }

// The headers are stored in the file in front of the body. With a body of 10 bytes and a declared
// length of 20, the client gets 10 bytes and then the end of the connection, which it sees as a
// cut download. Publishing the same name again replaces the answer without restarting the server.
void UpdateFeed::publish(const std::string& name, const std::string& body, std::optional<std::size_t> declared_length) const {
  std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(declared_length.value_or(body.size())) + "\r\n\r\n";
  write_file(dir_.path() / "www" / name, head + body);
}

// Each call reuses the file "to-sign" and reads the signature minisign leaves beside it, so calls
// on one feed must not overlap. A failed run gives an empty string.
std::string UpdateFeed::sign(const std::string& bytes, const std::string& trusted_comment, bool legacy) const {
  fs::path file = dir_.path() / "to-sign";
  write_file(file, bytes);
  platform::Command command{.program = "minisign", .args = {"-S", "-s", secret_key_file().string(), "-m",
                                                            file.string(), "-t", trusted_comment}};
  if (legacy) command.args.push_back("-l");
  if (!ran(command)) return "";
  return read_file(file.string() + ".minisig");
}

std::string UpdateFeed::base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s : {18, 12, 6, 0}) out += alphabet[(v >> s) & 63];
  }
  // One or two bytes are left over. For "Ma" the missing third byte counts as zero, which gives
  // the digits 19, 22 and 4, so "TWE" and one "="; a single leftover byte gives two digits and
  // "==".
  if (i < bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (i + 1 < bytes.size() ? (unsigned char)bytes[i + 1] << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

ChunkedSource::ChunkedSource(std::uint64_t total) : total_(total) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{.sin_family = AF_INET};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in address is still 0, so bind() lets the kernel pick a free one and getsockname()
  // reads it back. On failure listener_ returns to -1, which makes ok() false, and no thread is
  // started.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  serving_ = std::thread([this] { serve(); });
}

// The order matters: the flag stops the loops, shutdown() wakes a thread blocked in accept4(), and
// the descriptor is closed only after the join, so its number cannot be reused while serve() still
// holds it.
ChunkedSource::~ChunkedSource() {
  stopping_ = true;
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  if (serving_.joinable()) serving_.join();
  if (listener_ >= 0) close(listener_);
}

std::string ChunkedSource::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

// After the deadline it returns the count as it stands, even if a connection is still open.
std::uint64_t ChunkedSource::sent_when_closed() const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return sent_;
}

void ChunkedSource::serve() {
  while (!stopping_) {
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    open_ = true;
    answer(connection);
    close(connection);
    open_ = false;
  }
}

void ChunkedSource::answer(int connection) {
  std::string request;
  char buffer[4096];
  // Reads up to the blank line that ends the request headers; the path is not looked at, so every
  // name gets the same body.
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, std::size_t(n));
  }
  auto put = [connection](const std::string& bytes) {
    // A client that hangs up at its limit is expected here. Without MSG_NOSIGNAL that would raise
    // SIGPIPE and end the test process; this way send() fails and the answer stops.
    return send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  };
  if (!put("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
           "Connection: close\r\n\r\n")) {
    return;
  }
  const std::string piece(64 * 1024, 'x');
  char head[32];
  // A total of 100000 goes out as chunks of 65536 and 34464 bytes, with the size lines "10000" and
  // "86a0". Subtracting the smaller of the two values keeps the unsigned left from wrapping below
  // zero.
  for (std::uint64_t left = total_; left > 0 && !stopping_; left -= std::min<std::uint64_t>(left, piece.size())) {
    std::string chunk = piece.substr(0, std::size_t(std::min<std::uint64_t>(left, piece.size())));
    std::snprintf(head, sizeof head, "%zx\r\n", chunk.size());
    if (!put(head + chunk + "\r\n")) return;
    // Counts body bytes without the chunk framing, and only once the whole chunk was handed to the
    // socket.
    sent_ += chunk.size();
  }
  put("0\r\n\r\n");
}

// The entries go to the Python script as JSON on standard input. For copies, the script overwrites
// the name in the header and sums it again with the checksum field set to spaces, as tar requires;
// the name with its number must therefore fit the 100-byte field. Content is padded to blocks of
// 512, so 3 bytes are followed by 509 zeros.
std::string crafted_archive(const std::string& version, const std::vector<CraftedEntry>& extra) {
  nlohmann::json entries = nlohmann::json::array(
      {{{"name", "sorvanel"}, {"kind", "d"}, {"mode", 0755}, {"size", 0}, {"target", ""}, {"copies", 1}},
       {{"name", "sorvanel/sorvanel"}, {"kind", "-"}, {"mode", 0755}, {"size", 0}, {"target", ""}, {"copies", 1},
        {"text", "#!/bin/sh\necho " + version + "\n"}}});
  for (const CraftedEntry& entry : extra) {
    // The kind is made a string because the JSON library would store a char as a number, which the
    // script's table of kinds does not hold.
    entries.push_back({{"name", entry.name}, {"kind", std::string(1, entry.kind)}, {"mode", entry.mode},
                       {"size", entry.size}, {"target", entry.target}, {"copies", entry.copies}});
  }
  // Headers are written one by one (copies from one made header, with the name and checksum
  // changed), so that an archive of hundreds of thousands of entries takes a second or two.
  static const char* script = R"(
import gzip, json, sys, tarfile
kinds = {"-": tarfile.REGTYPE, "d": tarfile.DIRTYPE, "l": tarfile.SYMTYPE, "h": tarfile.LNKTYPE,
         "c": tarfile.CHRTYPE, "p": tarfile.FIFOTYPE}
out = bytearray()
for entry in json.load(sys.stdin):
    copies = entry["copies"]
    info = tarfile.TarInfo(entry["name"] + ("0" if copies > 1 else ""))
    info.type = kinds[entry["kind"]]
    info.mode = entry["mode"]
    info.linkname = entry["target"]
    data = entry["text"].encode() if "text" in entry else b"x" * entry["size"]
    info.size = len(data) if info.type == tarfile.REGTYPE else 0
    header = bytearray(info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape"))
    body = data[:info.size] + b"\0" * (-info.size % 512)
    for copy in range(copies):
        if copies > 1:
            header[0:100] = (entry["name"] + str(copy)).encode().ljust(100, b"\0")
            header[148:156] = b" " * 8
            header[148:156] = b"%06o\0 " % sum(header)
        out += header
        out += body
out += b"\0" * 1024
sys.stdout.buffer.write(gzip.compress(bytes(out), 1))
)";
  auto made = platform::run({.program = "python3", .args = {"-c", script}, .inputs = {{0, entries.dump()}}});
  return made && made->ok() ? made->out : "";
}

std::string app_archive(const std::string& version) {
  TempDir dir;
  fs::path app = dir.path() / "sorvanel";
  fs::create_directories(app / "resources");
  write_file(app / "sorvanel", "#!/bin/sh\necho " + version + "\n");
  fs::permissions(app / "sorvanel", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  write_file(app / "resources" / "marker", version);
  fs::path archive = dir.path() / "app.tar.gz";
  // With -C the member names start at "sorvanel" instead of carrying the temporary folder's path.
  if (!ran({.program = "tar", .args = {"-czf", archive.string(), "-C", dir.path().string(), "sorvanel"}})) return "";
  return read_file(archive);
}

}  // namespace test_support
