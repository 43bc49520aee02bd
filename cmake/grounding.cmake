# Grounding reads PDF text with poppler-cpp. ICU, which it also needs, is linked by projects.cmake.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
target_link_libraries(sorvanel_core PUBLIC PkgConfig::POPPLER_CPP)
