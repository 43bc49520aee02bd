// PDFs made to hurt a reader, generated small: each takes a real reader far past any sane
// stack, time or memory, while the file itself stays a few hundred kilobytes at most.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

// A page whose shading uses a PostScript function of `depth` nested "{": a reader that parses
// it recursively runs out of stack.
std::string deep_shading_pdf(size_t depth = 100000);

// A page whose object lives in an object stream that says it starts far past the stream's end.
std::string far_object_stream_pdf();

// A page whose /Contents is an array of `count` references to one stream.
std::string repeated_contents_pdf(size_t count = 100000);

// A page of `depth` nested marked-content sequences (BDC ... EMC).
std::string nested_marked_content_pdf(size_t depth = 300000);

// A page drawing a form that draws the next one `draws` times, `depth` forms deep.
std::string nested_forms_pdf(size_t depth = 20, size_t draws = 8);

// A page that shows one short word `count` times at one place, its content stream compressed:
// a reader keeps every one of them.
std::string overlapping_words_pdf(size_t count);

}  // namespace test_support
