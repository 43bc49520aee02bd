/*
 * Builds PDF text in memory: make_pdf turns texts into numbered objects, and pdf_with_xref joins
 * them and records where each one starts. Object numbers are positions in the vector plus one, so
 * references written into the objects depend on the order of the pushes. Encryption is left to the
 * qpdf program, which works on files in a temporary folder.
 */
#include "support/pdf_maker.h"

#include <sstream>
#include <stdexcept>

#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace test_support {
namespace {

// A PDF string literal: Latin-1 bytes with the delimiters escaped.
std::string pdf_string(const std::string& utf8) {
  std::string out = "(";
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c == 0xC3 && i + 1 < utf8.size()) {  // the two-byte form of U+00C0..U+00FF
      // The low six bits of the second byte complete the Latin-1 code: "é" is C3 A9, and 0xC0 |
      // 0x29 gives E9.
      out += static_cast<char>(0xC0 | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + ")";
}

std::string page_content(const std::string& text) {
  std::ostringstream content;
  content << "BT /F1 9 Tf 11 TL 36 756 Td\n";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) content << pdf_string(line) << " Tj T*\n";
  content << "ET\n";
  return content.str();
}

}  // namespace

std::string pdf_with_xref(const std::vector<std::string>& objects) {
  // The comment line of bytes above 127 marks the file as binary. These two lines take 15 bytes,
  // so object 1 starts at offset 15.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // The count and /Size are one more than the objects because entry 0, the head of the free list,
  // is included.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[32];
    // An entry must be exactly 20 bytes, since readers find entries by multiplying; the blank
    // before the line break is part of that. Offset 15 gives "0000000015 00000 n ".
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  return pdf + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

std::string make_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> objects;
  std::string kids;
  // Objects 1 to 3 are the catalog, page tree and font, then come pairs of page and content. Two
  // pages are objects 4 and 6, with contents 5 and 7.
  size_t first_page = 4;
  for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string content = page_content(pages[i]);
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(first_page + 2 * i + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }

  return pdf_with_xref(objects);
}

// Throws when qpdf cannot be run or reports failure, with its error output or the reason it did
// not run.
std::string encrypt_pdf(const std::string& pdf, const std::string& user_password) {
  TempDir dir;
  write_text(dir / "plain.pdf", pdf);
  platform::Command qpdf{.program = "qpdf",
                         .args = {"--encrypt", user_password, "owner-secret", "256", "--", (dir / "plain.pdf").string(),
                                  (dir / "locked.pdf").string()}};
  auto finished = platform::run(qpdf);
  if (!finished || !finished->ok()) throw std::runtime_error("qpdf failed: " + (finished ? finished->err : finished.error()));
  return platform::read_file(dir / "locked.pdf").value();
}

std::string base64(const std::string& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Going through uint8_t keeps bytes above 127 from being sign-extended into the other bits.
    // "Man" becomes "TWFu".
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
  }
  // 0, 1 or 2 bytes are left, padded to four characters: "M" gives "TQ==", "Ma" gives "TWE=".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace test_support
