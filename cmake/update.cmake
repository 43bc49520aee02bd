# The update facility checks minisign signatures with libsodium.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(sorvanel_core PUBLIC PkgConfig::SODIUM)
