# The Debian packages, made by `cpack -G DEB` in a build folder: tulvex-server (cmake/server.cmake) and,
# with the desktop build, tulvex-desktop (cmake/shell.cmake). Each carries the project's copyright file,
# its Debian changelog and the manual pages of its programs, which help2man writes from their --help
# and --version at build time.
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)

set(TULVEX_DEB_RELEASE 1)
set(TULVEX_DEB_MAINTAINER "Tulvex developers <dev@tulvex.dev>")
set(DEB_DIR ${CMAKE_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${DEB_DIR}/man)

configure_file(packaging/changelog.Debian.in ${DEB_DIR}/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${DEB_DIR}/changelog.Debian.gz
  COMMAND ${GZIP} -9nkf ${DEB_DIR}/changelog.Debian
  DEPENDS ${DEB_DIR}/changelog.Debian
  VERBATIM)
set(DEB_FILES ${DEB_DIR}/changelog.Debian.gz)

# The manual page of `target`, whose NAME line reads "<target> - <summary>".
function(tulvex_manual_page target summary)
  set(page ${DEB_DIR}/man/${target}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${HELP2MAN} --no-info --section=1 --name=${summary} --output=${page} $<TARGET_FILE:${target}>
    COMMAND ${GZIP} -9nf ${page}
    DEPENDS ${target}
    COMMENT "Writing the manual page of ${target}"
    VERBATIM)
  set(DEB_FILES ${DEB_FILES} ${page}.gz PARENT_SCOPE)
endfunction()

# What every package's documentation folder holds, and the lintian overrides (each with its reason).
function(tulvex_package_docs component package)
  install(FILES packaging/copyright ${DEB_DIR}/changelog.Debian.gz DESTINATION share/doc/${package}
          COMPONENT ${component})
  install(FILES packaging/lintian/${package} DESTINATION share/lintian/overrides COMPONENT ${component})
endfunction()

tulvex_manual_page(tulvex-server "the Tulvex tunnel server")
install(FILES ${DEB_DIR}/man/tulvex-server.1.gz DESTINATION share/man/man1 COMPONENT server)
tulvex_package_docs(server tulvex-server)
set(packages server)
if(TULVEX_SHELL)
  tulvex_manual_page(tulvex "desktop client for the Tulvex tunnelling service")
  tulvex_manual_page(tulvex-bridge "the Tulvex app's commands without a window")
  install(FILES ${DEB_DIR}/man/tulvex.1.gz ${DEB_DIR}/man/tulvex-bridge.1.gz DESTINATION share/man/man1
          COMPONENT desktop)
  tulvex_package_docs(desktop tulvex-desktop)
  set(packages desktop server)
endif()
add_custom_target(debian-files ALL DEPENDS ${DEB_FILES})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tulvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TULVEX_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE tulvex)
set(CPACK_PACKAGE_VENDOR "Tulvex developers")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TULVEX_DEB_MAINTAINER})
# Each package's Description is its own (CPACK_DEBIAN_<COMPONENT>_DESCRIPTION: synopsis, then the long
# text); a summary here would be put in front of both as a second synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${packages})
include(CPack)
