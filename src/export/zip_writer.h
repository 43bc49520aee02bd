// A ZIP archive of stored (uncompressed) entries, assembled in memory: local headers with their
// data, the central directory and the end record. No compression, no ZIP64, no time stamps.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace export_ {

// The most entries the archive's 16-bit counts can hold.
inline constexpr size_t MAX_ZIP_ENTRIES = 0xFFFF;

class ZipWriter {
 public:
  // Appends an entry; entries keep the order in which they were added.
  void add(std::string name, std::string data);
  size_t size() const { return entries_.size(); }

  // The archive's bytes. Each entry's data is released once it is copied, so the archive is
  // built with little more memory than its own size.
  std::string finish() &&;

 private:
  struct Entry {
    std::string name;
    std::string data;
  };
  std::vector<Entry> entries_;
};

}  // namespace export_
