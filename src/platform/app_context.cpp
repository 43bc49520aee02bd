/*
 * Inflates an embedded file with zlib into a buffer of its recorded size, and treats any other
 * resulting length as damage.
 */
#include "platform/app_context.h"

#include <zlib.h>

namespace platform {

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string bytes(asset.size, '\0');
  uLongf size = asset.size;
  int status = uncompress(reinterpret_cast<Bytef*>(bytes.data()), &size, asset.compressed.data(),
                          asset.compressed.size());
  if (status != Z_OK || size != asset.size) return std::nullopt;
  return bytes;
}

}  // namespace platform
