# The GitLab link. The default GitLab host is a build setting; at run time SORVANEL_GITLAB_HOST
# takes precedence when it is set. The PKCE challenge is a SHA-256 digest from OpenSSL's libcrypto.
set(SORVANEL_DEFAULT_GITLAB_HOST "gitlab.com" CACHE STRING "GitLab host name (SORVANEL_GITLAB_HOST)")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/publish/gitlab_link.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  SORVANEL_DEFAULT_GITLAB_HOST="${SORVANEL_DEFAULT_GITLAB_HOST}")
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
target_link_libraries(sorvanel_core PUBLIC PkgConfig::LIBCRYPTO)
