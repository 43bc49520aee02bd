# The agent engine ships beside the executable as binaries/opencode (installed by
# scripts/setup.d/engine.sh). The program looks for "opencode" in its own folder, so that name
# is a link to it.
file(READ ${CMAKE_SOURCE_DIR}/scripts/engine-version.txt SORVANEL_ENGINE_VERSION)
string(STRIP "${SORVANEL_ENGINE_VERSION}" SORVANEL_ENGINE_VERSION)
set(SORVANEL_ENGINE_BIN "/opt/sorvanel-engine/${SORVANEL_ENGINE_VERSION}/node_modules/opencode-ai/bin/opencode.exe"
    CACHE FILEPATH "The agent engine executable placed beside the program")
if(EXISTS "${SORVANEL_ENGINE_BIN}")
  add_custom_target(sorvanel_engine ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/binaries
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${SORVANEL_ENGINE_BIN} ${CMAKE_BINARY_DIR}/binaries/opencode
    COMMAND ${CMAKE_COMMAND} -E create_symlink binaries/opencode ${CMAKE_BINARY_DIR}/opencode
    COMMENT "Placing the agent engine beside the program")
else()
  message(WARNING "The agent engine is not installed (${SORVANEL_ENGINE_BIN}): run scripts/setup.d/engine.sh")
endif()

# The engine reaches the same model gateway as the page builder (cmake/builder.cmake).
if(DEFINED SORVANEL_DEFAULT_GATEWAY_URL)
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/lib/engine_config.cpp APPEND PROPERTY COMPILE_DEFINITIONS
    SORVANEL_DEFAULT_GATEWAY_URL="${SORVANEL_DEFAULT_GATEWAY_URL}")
endif()
