# How the program is installed as a desktop application: the desktop entry, the AppStream
# metadata, the icon in the hicolor theme, the Debian documentation files, and the Debian
# package CPack builds from all of it (`cpack -G DEB` in a tree configured with the prefix
# /usr; ./package does both).

set(MW_ID app.marlwick.studio)
set(MW_RELEASE_DATE 2026-12-12)

# The desktop entry and the AppStream metadata, under their standard names.
install(FILES resources/${MW_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(resources/${MW_ID}.metainfo.xml.in ${CMAKE_BINARY_DIR}/${MW_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${MW_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon: the drawing itself as the scalable icon, and the usual fixed sizes rendered from
# it. They go into the build tree's share/icons too, beside the build tree's bundle, because
# the program looks for its icon in its own prefix wherever that is.
set(MW_ICONS ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_DATADIR}/icons/hicolor)
set(MW_ICON_SVG ${CMAKE_SOURCE_DIR}/resources/icons/${MW_ID}.svg)
set(MW_ICON_FILES ${MW_ICONS}/scalable/apps/${MW_ID}.svg)
add_custom_command(OUTPUT ${MW_ICONS}/scalable/apps/${MW_ID}.svg
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MW_ICONS}/scalable/apps
  COMMAND ${CMAKE_COMMAND} -E copy ${MW_ICON_SVG} ${MW_ICONS}/scalable/apps/${MW_ID}.svg
  DEPENDS ${MW_ICON_SVG})
find_program(MW_RSVG_CONVERT rsvg-convert)
if(MW_RSVG_CONVERT)
  foreach(size 16 24 32 48 64 128 256 512)
    set(png ${MW_ICONS}/${size}x${size}/apps/${MW_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${MW_ICONS}/${size}x${size}/apps
      COMMAND ${MW_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${MW_ICON_SVG}
      DEPENDS ${MW_ICON_SVG})
    list(APPEND MW_ICON_FILES ${png})
  endforeach()
else()
  message(STATUS "rsvg-convert not found: only the scalable icon is installed")
endif()
add_custom_target(mw_icons ALL DEPENDS ${MW_ICON_FILES})
add_dependencies(mw_bundle mw_icons)
install(DIRECTORY ${MW_ICONS} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# Debian's documentation files: the copyright statement, and the changelog and the manual
# page compressed as Debian policy asks (gzip -9n, so the same text always gives the same
# bytes).
set(MW_DOC ${CMAKE_INSTALL_DATADIR}/doc/marlwick-studio)
install(FILES resources/debian/copyright DESTINATION ${MW_DOC})
find_program(MW_GZIP gzip)
if(MW_GZIP)
  set(MW_DEBIAN ${CMAKE_BINARY_DIR}/debian)
  configure_file(resources/debian/changelog.in ${MW_DEBIAN}/changelog @ONLY)
  configure_file(resources/debian/marlwick-studio.1.in ${MW_DEBIAN}/marlwick-studio.1 @ONLY)
  foreach(doc changelog marlwick-studio.1)
    add_custom_command(OUTPUT ${MW_DEBIAN}/${doc}.gz
      COMMAND ${MW_GZIP} -9nkf ${MW_DEBIAN}/${doc}
      DEPENDS ${MW_DEBIAN}/${doc})
  endforeach()
  add_custom_target(mw_debian_docs ALL
    DEPENDS ${MW_DEBIAN}/changelog.gz ${MW_DEBIAN}/marlwick-studio.1.gz)
  install(FILES ${MW_DEBIAN}/changelog.gz DESTINATION ${MW_DOC})
  install(FILES ${MW_DEBIAN}/marlwick-studio.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The Debian package. Library dependencies come from dpkg-shlibdeps; the packages that are
# not libraries but that the program needs at run time are named here: GStreamer's plugins
# for the intro sound (playbin from -base, the MP4 demuxer from -good, the AAC decoder from
# -libav), the tools the web engine's sandbox runs its web processes with (bubblewrap,
# and xdg-dbus-proxy for their filtered session bus), and GIO's proxy resolvers, which the
# URL loader and the engine follow (glib-networking: GNOME's own, and libproxy's for other
# desktops and the environment). libproxy reads KDE's settings, GNOME's outside GNOME, and
# runs PAC scripts (GNOME's too, through GLib's PAC runner) only with its plugins for them,
# which are recommended.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME marlwick-studio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Marlwick")
set(CPACK_PACKAGE_CONTACT "Marlwick Studio <studio@marlwick.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop application of the Marlwick Studio")
set(CPACK_PACKAGE_DESCRIPTION
  "Marlwick Studio is a native window around the web interface of the Marlwick\n"
  "Studio, a website design studio. It finds a Studio server on this machine or\n"
  "on the local network, keeps the local Studio service installed and running,\n"
  "shows the Studio in an embedded web engine, sends foreign links to the\n"
  "desktop's browser, watches the user's projects with a launcher badge and\n"
  "desktop notifications, and plays a short intro at launch.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://studio.marlwick.app/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav, "
  "bubblewrap, xdg-dbus-proxy, glib-networking")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "libproxy1-plugin-gsettings, libproxy1-plugin-kconfig, libproxy1-plugin-webkit")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The maintainer script: on removal, stops the Studio service of the user removing the package.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/resources/debian/prerm)
include(CPack)
