// Build step: writes a C++ source that holds the splash files deflate-compressed and the
// default window icon decoded to RGBA rows, so the executable carries them.
//
//   embed_assets OUT.cpp ICON.png /url/path=FILE ...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <png.h>
#include <zlib.h>

namespace {

// Binary mode keeps the bytes exactly as stored, with no newline translation, which matters for
// images. A file that cannot be opened throws, and main turns that into a failed exit.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Matches the suffix case-sensitively, falling back to a generic binary type. main passes the URL
// rather than the file path, so `/app.js=build/out.txt` is labelled text/javascript.
std::string mime_for(const std::string& path) {
  auto ends = [&](const std::string& tail) { return path.ends_with(tail); };
  if (ends(".html")) return "text/html";
  if (ends(".css")) return "text/css";
  if (ends(".js")) return "text/javascript";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

std::string byte_array(const std::string& name, const unsigned char* data, size_t size) {
  std::ostringstream out;
  out << "const unsigned char " << name << "[] = {";
  // A line break precedes indexes 0, 24, 48 and so on. The cast to unsigned makes the stream print
  // numbers; an unsigned char would come out as a raw character.
  for (size_t i = 0; i < size; ++i) out << (i % 24 ? "" : "\n ") << ' ' << unsigned(data[i]) << ',';
  out << "\n};\n";
  return out.str();
}

std::vector<unsigned char> deflate(const std::string& bytes) {
  // compressBound gives the worst-case length, so the buffer is large enough even for
  // incompressible input. compress2 then overwrites size with the length actually written, and the
  // resize below trims to it.
  uLongf size = compressBound(bytes.size());
  std::vector<unsigned char> out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), 9) != Z_OK) {
    throw std::runtime_error("compression failed");
  }
  out.resize(size);
  return out;
}

std::vector<unsigned char> decode_rgba(const std::string& path, unsigned& width, unsigned& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) throw std::runtime_error("cannot decode " + path);
  // Must be set between the two libpng calls: PNG_IMAGE_SIZE depends on the format, and the header
  // read fills in the file's own. With four bytes per pixel, a 16x16 icon needs 1024 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) throw std::runtime_error("cannot decode " + path);
  width = image.width;
  height = image.height;
  return rgba;
}

}  // namespace

// The function-level try covers the whole body, so an exception from a helper ends in one message
// and exit status 1.
int main(int argc, char** argv) try {
  if (argc < 3) throw std::runtime_error("usage: embed_assets OUT.cpp ICON.png /path=FILE ...");
  std::ostringstream arrays, entries;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    // Splits at the first '=', so a file path may contain that character but a URL may not.
    auto eq = arg.find('=');
    if (eq == std::string::npos) throw std::runtime_error("not /path=FILE: " + arg);
    std::string url = arg.substr(0, eq), bytes = read(arg.substr(eq + 1));
    auto packed = deflate(bytes);
    // Numbering by position makes argv[3] asset0, giving unique, valid identifiers whatever the
    // URL contains.
    std::string name = "asset" + std::to_string(i - 3);
    arrays << byte_array(name, packed.data(), packed.size());
    // Each entry holds the URL, MIME type, begin and end pointers of the packed bytes, and the
    // uncompressed size, which the zlib stream itself does not record.
    entries << "      {\"" << url << "\", \"" << mime_for(url) << "\", {" << name << ", " << name << " + "
            << packed.size() << "}, " << bytes.size() << "},\n";
  }
  unsigned width = 0, height = 0;
  auto rgba = decode_rgba(argv[2], width, height);
  arrays << byte_array("icon_rgba", rgba.data(), rgba.size());

  // Opened only after every input has been read and converted, so a bad argument or unreadable
  // file leaves an earlier output untouched.
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Generated at build time by tools/embed_assets.cpp; edit the sources, not this file.\n"
      << "#include \"config/embedded.h\"\n\nnamespace {\n" << arrays.str() << "}  // namespace\n\n"
      << "namespace run_ {\n\nplatform::EmbeddedAssets splash_assets() {\n  return {\n" << entries.str()
      << "  };\n}\n\nplatform::Icon default_window_icon() {\n  return {{icon_rgba, icon_rgba + " << rgba.size()
      << "}, " << width << ", " << height << "};\n}\n\n}  // namespace run_\n";
  return out ? 0 : 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "embed_assets: %s\n", e.what());
  return 1;
}
