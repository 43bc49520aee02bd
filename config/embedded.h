// The files the executable carries: the splash page (index.html, its stylesheet and the logo),
// stored compressed, and the default window icon, decoded from icons/32x32.png. Both are
// generated at build time from resources/splash and resources/icons.
#pragma once

#include "platform/app_context.h"

namespace run_ {

platform::EmbeddedAssets splash_assets();
platform::Icon default_window_icon();

}  // namespace run_
