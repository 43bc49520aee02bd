# Project names are lower-cased with ICU's full Unicode case mapping.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(sorvanel_core PUBLIC PkgConfig::ICU_UC)
