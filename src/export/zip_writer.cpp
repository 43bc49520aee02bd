#include "export/zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include <zlib.h>

namespace export_ {
namespace {

constexpr uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr uint32_t END_SIGNATURE = 0x06054b50;
constexpr uint16_t VERSION = 20;
constexpr uint16_t DOS_DATE_1980_01_01 = 0x0021;
constexpr size_t LOCAL_HEADER_SIZE = 30;
constexpr size_t LOCAL_CRC_AT = 14;   // CRC-32, then the two sizes, in a local header
constexpr size_t READ_AHEAD = 1 << 16;  // room made past the expected end, to see the end

void put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void set32(std::string& out, size_t at, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out[at++] = static_cast<char>((value >> shift) & 0xFF);
}

uint32_t crc_of(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  while (left > 0) {  // zlib takes at most a uInt per call
    uInt part = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    crc = crc32(crc, bytes, part);
    bytes += part;
    left -= part;
  }
  return static_cast<uint32_t>(crc);
}

// The fields a local header and its central directory header share, from "version needed".
void put_common(std::string& out, uint32_t crc, uint32_t size, uint16_t name_length) {
  put16(out, VERSION);
  put16(out, 0);  // flags
  put16(out, 0);  // stored
  put16(out, 0);  // time
  put16(out, DOS_DATE_1980_01_01);
  put32(out, crc);
  put32(out, size);  // compressed
  put32(out, size);  // uncompressed
  put16(out, name_length);
  put16(out, 0);  // extra field
}

}  // namespace

ZipWriter::ZipWriter(size_t expected_bytes) {
  archive_.reserve(expected_bytes);
  // Large pages for the buffer where the system offers them on request: each 4 KiB page the
  // data lands in would otherwise cost a page fault of its own, the larger part of an export's
  // time on a virtual machine. Whole large pages inside the buffer only; a refusal changes nothing.
  constexpr uintptr_t LARGE_PAGE = 2 << 20;
  auto first = reinterpret_cast<uintptr_t>(archive_.data());
  uintptr_t start = (first + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
  uintptr_t end = (first + archive_.capacity()) & ~(LARGE_PAGE - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Writes the local header with the checksum and sizes still open, then the name; the data
// follows. Gives where the header starts.
size_t ZipWriter::begin_entry(const std::string& name) {
  size_t header_at = archive_.size();
  put32(archive_, LOCAL_SIGNATURE);
  put_common(archive_, 0, 0, static_cast<uint16_t>(name.size()));
  archive_ += name;
  return header_at;
}

// Fills in the checksum and sizes of the data behind the header and records the entry.
void ZipWriter::end_entry(std::string name, size_t header_at) {
  size_t data_at = header_at + LOCAL_HEADER_SIZE + name.size();
  std::string_view data = std::string_view(archive_).substr(data_at);
  Entry entry{std::move(name), crc_of(data), static_cast<uint32_t>(data.size()), static_cast<uint32_t>(header_at)};
  set32(archive_, header_at + LOCAL_CRC_AT, entry.crc);
  set32(archive_, header_at + LOCAL_CRC_AT + 4, entry.size);
  set32(archive_, header_at + LOCAL_CRC_AT + 8, entry.size);
  entries_.push_back(std::move(entry));
}

void ZipWriter::add(std::string name, std::string_view data) {
  size_t header_at = begin_entry(name);
  archive_ += data;
  end_entry(std::move(name), header_at);
}

std::expected<uint64_t, std::string> ZipWriter::add_file(std::string name, int fd, uint64_t size_hint) {
  size_t header_at = begin_entry(name);
  size_t data_at = archive_.size();
  size_t expected_end = data_at + size_hint;
  while (true) {
    size_t at = archive_.size();
    size_t room = std::max(expected_end > at ? expected_end - at : 0, READ_AHEAD);
    ssize_t got = 0;
    // The read lands in the archive itself; the bytes past what was read are dropped again.
    archive_.resize_and_overwrite(at + room, [&](char* bytes, size_t) {
      got = ::read(fd, bytes + at, room);
      return at + static_cast<size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::string error = std::strerror(errno);
      archive_.resize(header_at);
      return std::unexpected(error);
    }
    if (got == 0) break;
  }
  uint64_t read = archive_.size() - data_at;
  end_entry(std::move(name), header_at);
  return read;
}

std::string ZipWriter::finish() && {
  auto central_offset = static_cast<uint32_t>(archive_.size());
  for (const auto& entry : entries_) {
    put32(archive_, CENTRAL_SIGNATURE);
    put16(archive_, VERSION);  // made by
    put_common(archive_, entry.crc, entry.size, static_cast<uint16_t>(entry.name.size()));
    put16(archive_, 0);  // comment
    put16(archive_, 0);  // disk number start
    put16(archive_, 0);  // internal attributes
    put32(archive_, 0);  // external attributes
    put32(archive_, entry.offset);
    archive_ += entry.name;
  }
  auto central_size = static_cast<uint32_t>(archive_.size() - central_offset);
  auto count = static_cast<uint16_t>(entries_.size());
  put32(archive_, END_SIGNATURE);
  put16(archive_, 0);  // this disk
  put16(archive_, 0);  // disk of the central directory
  put16(archive_, count);
  put16(archive_, count);
  put32(archive_, central_size);
  put32(archive_, central_offset);
  put16(archive_, 0);  // comment
  entries_.clear();
  return std::move(archive_);
}

}  // namespace export_
