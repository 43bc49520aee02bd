// The application context: identity, settings, package details, icon and embedded splash
// files that the window shell is built from.
#pragma once

#include <expected>
#include <string>

#include "platform/app_context.h"

namespace run_ {

// The update facility's key: the base64 text of the minisign public-key file whose secret key
// signs every published update archive.
inline constexpr const char* UPDATE_PUBLIC_KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDY1MzlCREFFMTNBNDIyNEMKUldSTUlxUVRycjA1WmRM"
    "ZHUxbEt4V2lpR2RLb0NOK1U5SEdtMjhhYjdPY3M2ell5SGM4UGVZZVcK";
inline constexpr const char* UPDATE_ENDPOINT = "https://sorvanel.nl/download/latest.json";

// Builds the context around the embedded splash files. Fails only when one of its constant
// texts does not parse (the development address, the version).
std::expected<platform::AppContext, std::string> inner(platform::EmbeddedAssets assets);

}  // namespace run_
