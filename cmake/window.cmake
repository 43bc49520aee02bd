# The window shell (GTK 3 + WebKitGTK 4.1), the URL parser, and the build step that embeds the
# splash files and the default window icon into the executable.
pkg_check_modules(WINDOW_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(WINDOW_URIPARSER REQUIRED IMPORTED_TARGET liburiparser)
pkg_check_modules(WINDOW_PNG REQUIRED IMPORTED_TARGET libpng)
find_package(ZLIB REQUIRED)
target_link_libraries(sorvanel_core PUBLIC PkgConfig::WINDOW_URIPARSER ZLIB::ZLIB ${CMAKE_DL_LIBS})

# The GTK and WebKit side, beside the executable as libsorvanel-window.so. It takes the rest of
# the program from the executable that loads it, so it holds one copy of nothing.
add_library(sorvanel_window SHARED ${SORVANEL_WINDOW_SOURCES})
set_target_properties(sorvanel_window PROPERTIES OUTPUT_NAME sorvanel-window
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} CXX_VISIBILITY_PRESET hidden)
target_include_directories(sorvanel_window PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(sorvanel_window PRIVATE PkgConfig::WINDOW_GTK Boost::headers nlohmann_json::nlohmann_json)

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::WINDOW_PNG ZLIB::ZLIB)

set(SPLASH ${CMAKE_SOURCE_DIR}/resources/splash)
set(SPLASH_FILES
  /index.html=${SPLASH}/index.html
  /assets/index-Ckt8EUGP.css=${SPLASH}/assets/index-Ckt8EUGP.css
  /logo.png=${SPLASH}/logo.png)
set(WINDOW_ICON ${CMAKE_SOURCE_DIR}/resources/icons/32x32.png)
set(EMBEDDED_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${EMBEDDED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_assets ${EMBEDDED_SOURCE} ${WINDOW_ICON} ${SPLASH_FILES}
  DEPENDS embed_assets ${WINDOW_ICON} ${SPLASH}/index.html ${SPLASH}/assets/index-Ckt8EUGP.css ${SPLASH}/logo.png
  COMMENT "Embedding the splash page and the window icon")
target_sources(sorvanel_core PRIVATE ${EMBEDDED_SOURCE})
