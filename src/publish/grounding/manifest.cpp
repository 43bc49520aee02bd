// The pack manifest: the two grounding sources as the shell lists them. Only the local
// library can be switched on; semantic search ships with another build.
#include "publish/grounding/library.h"

namespace publish {

nlohmann::json packs_manifest() {
  auto folder = get_library();
  size_t count = folder ? library_docs(*folder).size() : 0;
  nlohmann::json library = {
      {"available", true},
      {"config", {{"count", count}, {"folder", folder ? nlohmann::json(*folder) : nlohmann::json(nullptr)}}},
      {"dataPath", "Reads a folder on this Mac and grounds builds in it \u2014 nothing leaves your machine."},
      {"enabled", pack_enabled()},
      {"id", "local-library"},
      {"kind", "source"},
      {"name", "Local document library"},
      {"runs", "desktop"},
      {"summary", "Ground new pages in your own documents (PDFs, notes), cited by file name."},
  };
  nlohmann::json embeddings = {
      {"available", false},
      {"config", {{"note", "Comes with the opt-in embeddings build."}}},
      {"dataPath", "Embeds your documents locally \u2014 nothing, not even the embeddings, leaves your machine."},
      {"enabled", false},
      {"id", "local-embeddings"},
      {"kind", "source"},
      {"name", "Local semantic search"},
      {"runs", "desktop"},
      {"summary", "Smarter library retrieval using on-device, open-source embeddings."},
  };
  return {{"packs", nlohmann::json::array({library, embeddings})}};
}

}  // namespace publish
