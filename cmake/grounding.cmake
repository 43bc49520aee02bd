# Grounding reads PDF text with poppler-cpp and needs ICU's Unicode properties and case mapping.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
target_link_libraries(sorvanel_core PUBLIC PkgConfig::POPPLER_CPP)

# Another module may bring ICU in a fragment of its own; link it once.
if(NOT TARGET PkgConfig::ICU)
  pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
  target_link_libraries(sorvanel_core PUBLIC PkgConfig::ICU)
endif()
