// A ZIP archive of stored (uncompressed) entries, assembled in memory: local headers with their
// data, the central directory and the end record. No compression, no ZIP64, no time stamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace export_ {

// The most entries the archive's 16-bit counts can hold.
inline constexpr size_t MAX_ZIP_ENTRIES = 0xFFFF;

// The archive is one buffer that grows as entries arrive: each entry's data is read from its
// file straight into the buffer behind its local header, so the data exists once in memory.
class ZipWriter {
 public:
  // `expected_bytes` is room set aside at the start, so the buffer need not move as it grows;
  // pages set aside but never written cost no memory. The room asks for large pages.
  explicit ZipWriter(size_t expected_bytes = 0);

  // Appends an entry with the given data; entries keep the order in which they were added.
  void add(std::string name, std::string_view data);

  // Appends an entry whose data is the rest of the open file `fd`, read into the archive;
  // `size_hint` is the size the listing gave, used to make room ahead. Gives the number of
  // bytes read, or the operating system's error text (the entry is then not added).
  std::expected<uint64_t, std::string> add_file(std::string name, int fd, uint64_t size_hint);

  size_t size() const { return entries_.size(); }

  // The archive's bytes: the local section built so far, the central directory and the end
  // record.
  std::string finish() &&;

 private:
  // What the central directory needs of an entry once its data is in the buffer.
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
  };
  size_t begin_entry(const std::string& name);
  void end_entry(std::string name, size_t header_at);

  std::string archive_;
  std::vector<Entry> entries_;
};

}  // namespace export_
