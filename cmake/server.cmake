# Installing tulvex-server, and its Debian package `tulvex-server` (the cpack component "server"): the
# program, a systemd unit, its settings file and a sample tokens file.
install(TARGETS tulvex-server RUNTIME DESTINATION bin COMPONENT server)
install(FILES packaging/tulvex-server.service DESTINATION lib/systemd/system COMPONENT server)
install(FILES packaging/tulvex-server.default DESTINATION /etc/default RENAME tulvex-server COMPONENT server)
install(FILES packaging/tulvex-server.tokens DESTINATION /etc/tulvex-server RENAME tokens COMPONENT server)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tulvex-server)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "Tulvex tunnel server: relays public HTTP requests to Tulvex clients")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "Tulvex tunnel server\n Relays public HTTP requests for <subdomain>.<domain> to the Tulvex client that registered it.")
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/server-deb/postinst ${CMAKE_SOURCE_DIR}/packaging/server-deb/conffiles)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Without the desktop build, the package is the server's alone.
if(NOT TULVEX_SHELL)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME tulvex)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tulvex tunnel server")
  set(CPACK_PACKAGE_VENDOR "you")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "you")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL server)
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
  include(CPack)
endif()
