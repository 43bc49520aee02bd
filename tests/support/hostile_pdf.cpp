/*
 * Builds PDFs in memory as strings, where a small file asks for a great deal of work or points
 * outside its own data. Most builders start from one_page(), append further objects and leave the
 * offsets to pdf_with_xref(). The place in the vector is the object's number, counted from 1, and
 * the references written into the text depend on that order. The object stream case writes its
 * file by hand, since it needs a cross-reference stream with a compressed entry.
 */
#include "support/hostile_pdf.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include <zlib.h>

#include "support/pdf_maker.h"

namespace test_support {
namespace {

constexpr const char* FONT = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
constexpr const char* TEXT = "BT /F1 9 Tf 36 700 Td (hello) Tj ET";

// /Length is taken from the content's size, so the newline before "endstream" is not counted as
// data.
std::string stream(const std::string& dictionary, const std::string& content) {
  return "<< " + dictionary + " /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
         "\nendstream";
}

std::string page(const std::string& resources, const std::string& contents) {
  return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " + resources + " /Contents " + contents +
         " >>";
}

// Gives objects 1 to 3: catalog, page tree and page. What a caller appends first becomes object 4,
// then 5, and so on.
std::vector<std::string> one_page(const std::string& resources, const std::string& contents) {
  return {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", page(resources, contents)};
}

// The text repeated `count` times, compressed as it is made.
std::string deflated_repeats(const std::string& text, size_t count) {
  z_stream z{};
  // Level 1 is zlib's fastest; text this repetitive shrinks well even so.
  deflateInit(&z, 1);
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  std::string many;
  // Input goes to zlib in blocks of 10000 copies, so the whole text is never held in memory. A
  // count of 20000 feeds the same block twice.
  for (int i = 0; i < 10000; ++i) many += text;
  auto feed = [&](const std::string& piece, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    // A full output buffer means zlib may hold more, so deflate runs again until it leaves room.
    // By then the input is used up too.
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  for (size_t done = 0; done + 10000 <= count; done += 10000) feed(many, Z_NO_FLUSH);
  // Z_FINISH with no input writes out what zlib still holds and the end of the stream; without it
  // the data would be cut short.
  feed(std::string(), Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string deep_shading_pdf(size_t depth) {
  auto objects = one_page("<< /Font << /F1 5 0 R >> /Shading << /Sh0 6 0 R >> >>", "4 0 R");
  objects.push_back(stream("", std::string(TEXT) + " /Sh0 sh"));
  objects.push_back(FONT);
  objects.push_back("<< /ShadingType 1 /ColorSpace /DeviceRGB /Function 7 0 R >>");
  // The braces balance, so the function is well formed and only its nesting is extreme: a depth of
  // 3 gives "{{{}}}".
  objects.push_back(stream("/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1]",
                           std::string(depth, '{') + std::string(depth, '}')));
  return pdf_with_xref(objects);
}

std::string far_object_stream_pdf() {
  // The page (object 3) is the one object of object stream 6, whose header puts it at an
  // offset far past the end; the cross-reference stream (object 7) says so.
  std::string pdf = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
  // Indexed by object number, with slot 0 for the free entry. Slot 3 stays 0, because the page has
  // no offset of its own in the file.
  std::vector<size_t> offsets(8, 0);
  auto add = [&](int number, const std::string& body) {
    offsets[number] = pdf.size();
    pdf += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  };
  add(1, "<< /Type /Catalog /Pages 2 0 R >>");
  add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  std::string header = "3 999999999999999 ";
  std::string inner = page("<< /Font << /F1 5 0 R >> >>", "4 0 R");
  // /First is the header's length, so the page's text really starts right behind the header and
  // only the offset in the header is wrong.
  add(6, stream("/Type /ObjStm /N 1 /First " + std::to_string(header.size()), header + inner));
  add(4, stream("", TEXT));
  add(5, FONT);
  size_t xref = pdf.size();
  // The cross-reference stream lists itself too, so its offset must be known before the entries
  // are written.
  offsets[7] = xref;
  std::string entries;
  auto entry = [&](int type, uint64_t field, int generation) {
    entries += static_cast<char>(type);
    // Big-endian, as the format asks: an offset of 300 ends in the bytes 01 2C. One type byte,
    // eight for the field and two for the generation match /W [1 8 2], so eight entries take 88
    // bytes.
    for (int shift = 56; shift >= 0; shift -= 8) entries += static_cast<char>((field >> shift) & 0xFF);
    entries += static_cast<char>((generation >> 8) & 0xFF);
    entries += static_cast<char>(generation & 0xFF);
  };
  entry(0, 0, 65535);
  for (int number = 1; number < 8; ++number) {
    // In a type 2 entry the field is the number of the containing object stream, here 6, and the
    // last value is the index inside it, here 0.
    if (number == 3) entry(2, 6, 0);
    else entry(1, offsets[number], 0);
  }
  pdf += "7 0 obj\n<< /Type /XRef /Size 8 /W [1 8 2] /Root 1 0 R /Length " + std::to_string(entries.size()) +
         " >>\nstream\n" + entries + "\nendstream\nendobj\n";
  return pdf + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

std::string repeated_contents_pdf(size_t count) {
  std::string refs = "[";
  // The stream is stored once and only the reference repeats, so the reader's work grows by a
  // whole stream for every six bytes.
  for (size_t i = 0; i < count; ++i) refs += "4 0 R ";
  auto objects = one_page("<< /Font << /F1 5 0 R >> >>", refs + "]");
  objects.push_back(stream("", TEXT));
  objects.push_back(FONT);
  return pdf_with_xref(objects);
}

std::string nested_marked_content_pdf(size_t depth) {
  std::string content;
  for (size_t i = 0; i < depth; ++i) content += "/P <<>> BDC\n";
  content += std::string(TEXT) + "\n";
  for (size_t i = 0; i < depth; ++i) content += "EMC\n";
  auto objects = one_page("<< /Font << /F1 5 0 R >> >>", "4 0 R");
  objects.push_back(stream("", content));
  objects.push_back(FONT);
  return pdf_with_xref(objects);
}

// File size grows with `depth` plus `draws`, but the drawing grows as a power: the last form is
// drawn draws^(depth-1) times, which for 8 and 20 is 8^19, about 1.4e17.
std::string nested_forms_pdf(size_t depth, size_t draws) {
  auto objects = one_page("<< /Font << /F1 5 0 R >> /XObject << /X 6 0 R >> >>", "4 0 R");
  objects.push_back(stream("", "/X Do"));
  objects.push_back(FONT);
  std::string draw_next;
  for (size_t i = 0; i < draws; ++i) draw_next += "/X Do ";
  for (size_t i = 0; i < depth; ++i) {
    std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792] ";
    bool last = i + 1 == depth;
    // The form being built will be number size + 1, so the one after it is size + 2. The first is
    // built with five objects present: it becomes 6, as the page's /X expects, and names 7.
    std::string next = std::to_string(objects.size() + 2);  // the number of the next form
    objects.push_back(last ? stream(form + "/Resources << /Font << /F1 5 0 R >> >>", TEXT)
                           : stream(form + "/Resources << /XObject << /X " + next + " 0 R >> >>", draw_next));
  }
  return pdf_with_xref(objects);
}

std::string overlapping_words_pdf(size_t count) {
  auto objects = one_page("<< /Font << /F1 5 0 R >> >>", "4 0 R");
  std::string content = deflated_repeats("BT /F1 9 Tf 36 700 Td (ab) Tj ET\n", count);
  objects.push_back("<< /Length " + std::to_string(content.size()) + " /Filter /FlateDecode >>\nstream\n" + content +
                    "\nendstream");
  objects.push_back(FONT);
  return pdf_with_xref(objects);
}

}  // namespace test_support
