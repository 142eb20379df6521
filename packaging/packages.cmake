# Install rules and the Debian packages that scripts/package.sh builds with CPack:
#   veltrane         the program, its menu entry, icon and manual page, and its
#                    systemd units (a user unit and a system template per user)
#   veltrane-origin  the origin as a system service under its own user, with its
#                    settings in /etc/veltrane and a sample relay configuration
set(VELTRANE_PACKAGE_MAINTAINER "Veltrane maintainers <maintainers@veltrane.example>"
    CACHE STRING "Maintainer field of the Debian packages")

set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)
# Debian sorts "~" before anything, as a pre-release ("0.8.0-dev") should be.
string(REPLACE "-" "~" VELTRANE_DEB_VERSION "${VELTRANE_VERSION}")
set(VELTRANE_DEB_RELEASE 1)
# RFC 2822 date for the changelog; string(TIMESTAMP) honours SOURCE_DATE_EPOCH.
string(TIMESTAMP VELTRANE_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# Compressed documents are made at configure time: gzip -n leaves out the name and
# time, so the same input gives the same bytes. configure_file makes CMake run again
# when the input changes.
function(veltrane_gzipped in out)
  configure_file(${in} ${out} @ONLY)
  execute_process(COMMAND gzip -9nf ${out} COMMAND_ERROR_IS_FATAL ANY)
endfunction()
veltrane_gzipped(${pkg_src}/veltrane.1 ${pkg_out}/veltrane.1)
veltrane_gzipped(${pkg_src}/veltrane-origin.1 ${pkg_out}/veltrane-origin.1)
veltrane_gzipped(${pkg_src}/changelog.Debian.in ${pkg_out}/changelog.Debian)

# The program.
install(TARGETS veltrane RUNTIME DESTINATION bin COMPONENT app)
install(FILES ${pkg_src}/app.veltrane.desktop DESTINATION share/applications COMPONENT app)
install(FILES ${pkg_src}/app.veltrane.svg DESTINATION share/icons/hicolor/scalable/apps
        COMPONENT app)
install(FILES ${pkg_out}/veltrane.1.gz DESTINATION share/man/man1 COMPONENT app)
install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.Debian.gz
        DESTINATION share/doc/veltrane COMPONENT app)
install(FILES ${pkg_src}/lintian/veltrane DESTINATION share/lintian/overrides COMPONENT app)
# Enabled by the user (systemctl --user enable veltrane) or the administrator
# (systemctl enable veltrane@USER), never at installation.
install(FILES ${pkg_src}/systemd/veltrane.service DESTINATION lib/systemd/user COMPONENT app)
install(FILES ${pkg_src}/systemd/veltrane@.service DESTINATION lib/systemd/system COMPONENT app)

# The origin.
install(TARGETS veltrane-origin RUNTIME DESTINATION bin COMPONENT origin)
install(FILES ${pkg_src}/origin/veltrane-origin.service DESTINATION /lib/systemd/system
        COMPONENT origin)
install(FILES ${pkg_src}/origin/origin.conf DESTINATION /etc/veltrane COMPONENT origin)
install(FILES ${pkg_out}/veltrane-origin.1.gz DESTINATION share/man/man1 COMPONENT origin)
install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.Debian.gz
        DESTINATION share/doc/veltrane-origin COMPONENT origin)
install(FILES ${pkg_src}/origin/turnserver.conf
        DESTINATION share/doc/veltrane-origin/examples COMPONENT origin)
install(FILES ${pkg_src}/lintian/veltrane-origin DESTINATION share/lintian/overrides
        COMPONENT origin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltrane)
set(CPACK_PACKAGE_VENDOR Veltrane)
set(CPACK_PACKAGE_VERSION ${VELTRANE_DEB_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL app origin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELTRANE_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE veltrane)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELTRANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the shared libraries each executable links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_APP_PACKAGE_NAME veltrane)
set(CPACK_DEBIAN_APP_DESCRIPTION [=[keeps folders in step between your computers, peer to peer
Veltrane runs as a background program on each computer and keeps chosen
folders the same on all computers of a room. Files go straight from computer
to computer over encrypted WebRTC data channels, through a relay only when
no direct route exists. Its only window is a settings page on 127.0.0.1.
.
Share links hand chosen files to anyone with a browser, and a storage bucket
(any S3-compatible service) can keep a copy of every file for when the
other computers are off.]=])
# Opening the settings page and the folder choosers; without them the page still works.
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "xdg-utils, zenity")
set(CPACK_DEBIAN_APP_PACKAGE_SUGGESTS "gnome-keyring")

set(CPACK_DEBIAN_ORIGIN_PACKAGE_NAME veltrane-origin)
set(CPACK_DEBIAN_ORIGIN_DESCRIPTION [=[meeting point of Veltrane computers: rooms and relay credentials
veltrane-origin is the server that the computers of a Veltrane room meet
through: it serves the signalling rooms over WebSocket, the list of ICE
servers, short-lived credentials for a TURN relay that shares its secret with
it, update downloads, error reports, and the web pages of rooms and share
links.
.
This package runs it as the system service veltrane-origin.service under its
own user, with its settings in /etc/veltrane/origin.conf and the relay's
shared secret in /etc/veltrane/relay-secret, made at installation.]=])
set(CPACK_DEBIAN_ORIGIN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_ORIGIN_PACKAGE_SUGGESTS "coturn")
set(CPACK_DEBIAN_ORIGIN_PACKAGE_CONTROL_EXTRA
    ${pkg_src}/origin/conffiles ${pkg_src}/origin/postinst ${pkg_src}/origin/prerm
    ${pkg_src}/origin/postrm)
set(CPACK_DEBIAN_ORIGIN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
