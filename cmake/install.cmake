# Installation and the Debian package: the executable, its launcher entry and
# AppStream data named after the identifier, and the application icon in the
# hicolor theme under the identifier's name. Every file is generated when the
# tree is configured; nothing built runs at install time.
include(GNUInstallDirs)

set(KELTROVE_PRODUCT_NAME "Keltrove")
string(TIMESTAMP KELTROVE_RELEASE_DATE "%Y-%m-%d" UTC)
if(KELTROVE_BUILD_UNIX MATCHES "^[0-9]+$")
  # The release is dated by the build time, so a rebuild of one release
  # writes the same metadata.
  set(_kt_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${KELTROVE_BUILD_UNIX}")
  string(TIMESTAMP KELTROVE_RELEASE_DATE "%Y-%m-%d" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${_kt_saved_epoch}")
endif()
set(_kt_entry ${PROJECT_BINARY_DIR}/install/${KELTROVE_APP_IDENTIFIER}.desktop)
set(_kt_metainfo ${PROJECT_BINARY_DIR}/install/${KELTROVE_APP_IDENTIFIER}.metainfo.xml)
configure_file(${PROJECT_SOURCE_DIR}/config/linux/launcher.desktop.in ${_kt_entry} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/config/linux/metainfo.xml.in ${_kt_metainfo} @ONLY)

install(TARGETS keltrove-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_kt_entry} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_kt_metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(_kt_icon 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png 512x512:icon.png)
  string(REPLACE ":" ";" _kt_icon "${_kt_icon}")
  list(GET _kt_icon 0 _kt_size)
  list(GET _kt_icon 1 _kt_file)
  install(FILES ${PROJECT_SOURCE_DIR}/config/icons/${_kt_file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_kt_size}/apps
    RENAME ${KELTROVE_APP_IDENTIFIER}.png)
endforeach()

# `cpack -G DEB` in a release tree. The package installs under the tree's
# prefix, so the places compiled into the client (the sync runtime's library
# folder) are where the package puts them: configure with
# -DCMAKE_INSTALL_PREFIX=/usr for a distribution package.
set(CPACK_PACKAGE_NAME keltrove-desktop)
set(CPACK_PACKAGE_VENDOR "Keltrove")
set(CPACK_PACKAGE_CONTACT "Keltrove <desktop@keltrove.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client of the Keltrove encrypted file service")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libwebkit2gtk-4.1-0 (>= 2.40), libgtk-3-0, libdbusmenu-glib4, libsecret-1-0, libfuse3-3, fuse3, libnotify4, libcurl4, libssl3, libbrotli1, libicu72, nodejs")
include(CPack)
