# The desktop app: the web UI built with Vite and embedded brotli-compressed, the GTK3 + WebKit2GTK shell,
# `tulvex` (shipped) and `tulvex-automation` (the same app that WebDriver may drive, for the window tests),
# and the Debian package.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
find_program(NPM npm REQUIRED)

option(TULVEX_DEV_SERVER "The window loads the Vite dev server (http://localhost:5173/) instead of the embedded UI" OFF)

add_executable(embed-assets tools/embed-assets.cpp)
target_link_libraries(embed-assets PRIVATE PkgConfig::BROTLIENC)
tulvex_warnings(embed-assets)

# ---- The web UI ----
set(UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(UI_OUT ${CMAKE_BINARY_DIR}/ui-dist)
# The files the UI build emits; the embed step fails if it emits anything else.
set(UI_FONTS inter-latin-wght-normal inter-latin-ext-wght-normal jetbrains-mono-latin-wght-normal
              jetbrains-mono-latin-ext-wght-normal)
list(TRANSFORM UI_FONTS PREPEND assets/)
list(TRANSFORM UI_FONTS APPEND .woff2)
set(UI_FILES index.html assets/index-Bi310LIb.js assets/index-CCgmcvU-.css favicon.svg ${UI_FONTS})
list(TRANSFORM UI_FILES PREPEND ${UI_OUT}/ OUTPUT_VARIABLE UI_OUTPUTS)

# npm ci only when node_modules is missing or the lockfile changed (npm writes node_modules/.package-lock.json).
add_custom_command(
  OUTPUT ${UI_DIR}/node_modules/.package-lock.json
  COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${UI_DIR}
  DEPENDS ${UI_DIR}/package-lock.json ${UI_DIR}/package.json
  COMMENT "Installing the UI's packages (npm ci)"
  VERBATIM)

file(GLOB_RECURSE UI_SOURCES CONFIGURE_DEPENDS ${UI_DIR}/src/* ${UI_DIR}/public/*)
add_custom_command(
  OUTPUT ${UI_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E env ${TULVEX_UI_ENV}
          ${NPM} run --silent build -- --outDir ${UI_OUT} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${UI_DIR}
  DEPENDS ${UI_SOURCES} ${UI_DIR}/index.html ${UI_DIR}/vite.config.ts ${UI_DIR}/tsconfig.json
          ${UI_DIR}/package.json ${UI_DIR}/node_modules/.package-lock.json
  COMMENT "Building the UI (vite build)"
  VERBATIM)
add_custom_target(ui-dist DEPENDS ${UI_OUTPUTS})

set(GEN_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${GEN_DIR})
add_custom_command(
  OUTPUT ${GEN_DIR}/ui_assets.cpp
  COMMAND embed-assets --only-listed ${GEN_DIR}/ui_assets.cpp tulvex::embedded::ui_assets ${UI_OUT} ${UI_FILES}
  DEPENDS embed-assets ${UI_OUTPUTS}
  COMMENT "Embedding the UI"
  VERBATIM)
set(ICON_FILES 32x32.png 128x128.png 128x128@2x.png)
list(TRANSFORM ICON_FILES PREPEND ${CMAKE_SOURCE_DIR}/icons/ OUTPUT_VARIABLE ICON_PATHS)
add_custom_command(
  OUTPUT ${GEN_DIR}/icons.cpp
  COMMAND embed-assets --raw ${GEN_DIR}/icons.cpp tulvex::embedded::icons ${CMAKE_SOURCE_DIR}/icons ${ICON_FILES}
  DEPENDS embed-assets ${ICON_PATHS}
  COMMENT "Embedding the icons"
  VERBATIM)
add_library(tulvex_embedded STATIC ${GEN_DIR}/ui_assets.cpp ${GEN_DIR}/icons.cpp)
target_link_libraries(tulvex_embedded PUBLIC tulvex_shell)
tulvex_on_top(tulvex_embedded)

# ---- The shell's backend ----
tulvex_layer(tulvex_shell_gtk SEES common shell LINKS tulvex_shell SOURCES src/shell/gtk/shell_gtk.cpp
  src/shell/gtk/gtk_desktop.cpp src/shell/gtk/page_bridge.cpp)
target_link_libraries(tulvex_shell_gtk PRIVATE PkgConfig::WEBKIT)

function(tulvex_app name)
  add_executable(${name} src/main.cpp src/desktop/run.cpp)
  target_link_libraries(${name} PRIVATE tulvex_shell_gtk tulvex_embedded tulvex_app)
  target_compile_definitions(${name} PRIVATE TULVEX_VERSION="${PROJECT_VERSION}" ${ARGN})
  if(TULVEX_DEV_SERVER)
    target_compile_definitions(${name} PRIVATE TULVEX_DEV_SERVER)
  endif()
  tulvex_on_top(${name})
endfunction()
tulvex_app(tulvex)
tulvex_app(tulvex-automation TULVEX_AUTOMATION)

# ---- Installation and the Debian package ----
# Everything below belongs to the desktop package, tulvex-desktop (the cpack component "desktop"):
# the app, the headless bridge, the icons and the desktop entry. cmake/package.cmake makes it.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME desktop)
install(TARGETS tulvex tulvex-bridge RUNTIME DESTINATION bin)
install(FILES icons/32x32.png DESTINATION share/icons/hicolor/32x32/apps RENAME tulvex.png)
install(FILES icons/128x128.png DESTINATION share/icons/hicolor/128x128/apps RENAME tulvex.png)
install(FILES icons/128x128@2x.png DESTINATION share/icons/hicolor/256x256/apps RENAME tulvex.png)
install(FILES packaging/dev.tulvex.desktop.desktop DESTINATION share/applications)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME tulvex-desktop)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "desktop client for the Tulvex tunnelling service
Tulvex exposes services listening on local ports to the internet through a
Tulvex tunnel server. In its window you set the server's WebSocket URL and an
optional token, create tunnels (protocol, local port, subdomain), watch their
status and traffic, inspect and replay the requests they carried, and close
them. The server relays each public request over the tunnel's WebSocket; the
app performs it against the local port and sends the answer back. Nothing is
stored on disk.

The window is a web UI shown by WebKitGTK, its files and fonts built into the
program. The package also holds tulvex-bridge, which runs the same commands
without a window, one JSON call per line, for tests and scripts.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "libgl1-mesa-dri, fonts-dejavu-core")
