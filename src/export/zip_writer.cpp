#include "export/zip_writer.h"

#include <cstdint>

#include <zlib.h>

namespace export_ {
namespace {

constexpr uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr uint32_t END_SIGNATURE = 0x06054b50;
constexpr uint16_t VERSION = 20;
constexpr uint16_t DOS_DATE_1980_01_01 = 0x0021;
constexpr size_t LOCAL_HEADER_SIZE = 30;
constexpr size_t CENTRAL_HEADER_SIZE = 46;
constexpr size_t END_RECORD_SIZE = 22;

void put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

uint32_t crc_of(const std::string& data) {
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

void ZipWriter::add(std::string name, std::string data) { entries_.push_back({std::move(name), std::move(data)}); }

std::string ZipWriter::finish() && {
  size_t total = END_RECORD_SIZE;
  for (const auto& entry : entries_) {
    total += LOCAL_HEADER_SIZE + CENTRAL_HEADER_SIZE + 2 * entry.name.size() + entry.data.size();
  }
  std::string archive;
  archive.reserve(total);

  std::string central;
  for (auto& entry : entries_) {
    uint32_t crc = crc_of(entry.data);
    auto size = static_cast<uint32_t>(entry.data.size());
    auto name_length = static_cast<uint16_t>(entry.name.size());
    auto offset = static_cast<uint32_t>(archive.size());

    put32(archive, LOCAL_SIGNATURE);
    put_common(archive, crc, size, name_length);
    archive += entry.name;
    archive += entry.data;
    std::string().swap(entry.data);  // hand the memory back as we go

    put32(central, CENTRAL_SIGNATURE);
    put16(central, VERSION);  // made by
    put_common(central, crc, size, name_length);
    put16(central, 0);  // comment
    put16(central, 0);  // disk number start
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += entry.name;
  }

  auto central_offset = static_cast<uint32_t>(archive.size());
  auto count = static_cast<uint16_t>(entries_.size());
  archive += central;
  put32(archive, END_SIGNATURE);
  put16(archive, 0);  // this disk
  put16(archive, 0);  // disk of the central directory
  put16(archive, count);
  put16(archive, count);
  put32(archive, static_cast<uint32_t>(central.size()));
  put32(archive, central_offset);
  put16(archive, 0);  // comment
  entries_.clear();
  return archive;
}

}  // namespace export_
