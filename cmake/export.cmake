# The export's ZIP writer uses zlib's CRC-32.
pkg_check_modules(ZLIB_PC REQUIRED IMPORTED_TARGET zlib)
target_link_libraries(sorvanel_core PUBLIC PkgConfig::ZLIB_PC)
