// Files compiled into the app at build time by tools/embed-assets.
#pragma once

#include "shell/assets.hpp"

namespace tulvex::embedded {

/// The web UI's built files: "/index.html", its script bundle, stylesheet and favicon (brotli-compressed).
const shell::AssetTable& ui_assets();
/// The application icons: "/32x32.png", "/128x128.png", "/128x128@2x.png".
const shell::AssetTable& icons();

}  // namespace tulvex::embedded
