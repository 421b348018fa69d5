# Installing tulvex-server, and its Debian package `tulvex-server` (the cpack component "server"): the
# program, a systemd unit, its settings file and a sample tokens file. cmake/package.cmake makes it.
install(TARGETS tulvex-server RUNTIME DESTINATION bin COMPONENT server)
install(FILES packaging/tulvex-server.service DESTINATION lib/systemd/system COMPONENT server)
install(FILES packaging/tulvex-server.default DESTINATION /etc/default RENAME tulvex-server COMPONENT server)
install(FILES packaging/tulvex-server.tokens DESTINATION /etc/tulvex-server RENAME tokens COMPONENT server)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tulvex-server)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "self-hostable tunnel server for Tulvex clients
tulvex-server is the server that Tulvex clients (the tulvex-desktop app) open
their tunnels to. It relays each public HTTP or HTTPS request for
<subdomain>.<domain> as a JSON message over the WebSocket of the client that
registered that subdomain, and sends its answer back to the public client.

It checks clients' tokens, bounds every wait and size, reports Prometheus
metrics, and can run as several nodes that share their names through Redis.
The package holds a systemd unit running it as its own user, its settings in
/etc/default/tulvex-server and an empty tokens file.")
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/server-deb/postinst ${CMAKE_SOURCE_DIR}/packaging/server-deb/conffiles)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
