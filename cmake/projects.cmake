# Unicode text (full lower-case mapping, character properties) comes from ICU.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(sorvanel_core PUBLIC PkgConfig::ICU_UC)
