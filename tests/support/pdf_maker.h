// Real PDF files for tests, written by hand: one page per text, one text line per line of
// the page, in the standard Helvetica font (Latin-1 characters only).
#pragma once

#include <string>
#include <vector>

namespace test_support {

std::string make_pdf(const std::vector<std::string>& pages);

// A PDF of these objects (numbered from 1, the catalog first, the page tree second) with a
// classic cross-reference table.
std::string pdf_with_xref(const std::vector<std::string>& objects);

// The PDF locked with a user password (AES-256, by qpdf). An empty user password gives a
// document that is encrypted but opens without one.
std::string encrypt_pdf(const std::string& pdf, const std::string& user_password);

// Standard padded Base64 of the bytes.
std::string base64(const std::string& bytes);

}  // namespace test_support
