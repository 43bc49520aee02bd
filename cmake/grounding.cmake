# Grounding reads PDF text with poppler-cpp, in a program of its own that the executable runs
# as a child for each document: sorvanel-pdf-text, beside the executable. Only it links poppler.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
add_executable(sorvanel_pdf_text ${CMAKE_SOURCE_DIR}/src/pdf_text.cpp ${CMAKE_SOURCE_DIR}/src/platform/unicode.cpp)
set_target_properties(sorvanel_pdf_text PROPERTIES OUTPUT_NAME sorvanel-pdf-text
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_include_directories(sorvanel_pdf_text PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(sorvanel_pdf_text PRIVATE PkgConfig::POPPLER_CPP PkgConfig::ICU_UC)
