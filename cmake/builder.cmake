# The page builder's default addresses. Each is a build setting; at run time the environment
# variable named beside it takes precedence when it is set.
set(SORVANEL_DEFAULT_GATEWAY_URL "https://gateway.sorvanel.nl" CACHE STRING
    "Model gateway base address (SORVANEL_GATEWAY_URL)")
set(SORVANEL_SCALEWAY_CHAT_URL "https://api.scaleway.ai/v1/chat/completions" CACHE STRING
    "Chat-completions endpoint of Scaleway's generative API")
set(SORVANEL_DEFAULT_PUBLISH_BASE_URL "https://sites.sorvanel.nl" CACHE STRING
    "Base address of the shared page libraries (SORVANEL_PUBLISH_BASE_URL)")
set(SORVANEL_DEFAULT_PROMPT_CORE_URL "https://sorvanel.nl/_config/make-prompt-core.txt" CACHE STRING
    "Address of the page builder's prompt core (SORVANEL_PROMPT_CORE_URL)")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/publish/builder/settings.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  SORVANEL_DEFAULT_GATEWAY_URL="${SORVANEL_DEFAULT_GATEWAY_URL}"
  SORVANEL_SCALEWAY_CHAT_URL="${SORVANEL_SCALEWAY_CHAT_URL}"
  SORVANEL_DEFAULT_PUBLISH_BASE_URL="${SORVANEL_DEFAULT_PUBLISH_BASE_URL}"
  SORVANEL_DEFAULT_PROMPT_CORE_URL="${SORVANEL_DEFAULT_PROMPT_CORE_URL}")
