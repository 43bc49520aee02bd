# The sandbox's seccomp filter (no AF_UNIX sockets inside) is compiled with libseccomp.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
target_link_libraries(sorvanel_core PUBLIC PkgConfig::SECCOMP)
