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

# The package's documentation: the machine-readable copyright file and a
# changelog in Debian's form, compressed as Debian compresses it (no name or
# time in the gzip header, so a rebuild gives the same bytes).
set(_kt_doc_dir ${PROJECT_BINARY_DIR}/install/doc)
set(_kt_changelog_date "")
if(KELTROVE_BUILD_UNIX MATCHES "^[0-9]+$")
  execute_process(COMMAND date -u -R -d "@${KELTROVE_BUILD_UNIX}"
    OUTPUT_VARIABLE _kt_changelog_date OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _kt_date_rc)
  if(NOT _kt_date_rc EQUAL 0)
    set(_kt_changelog_date "")
  endif()
endif()
if(_kt_changelog_date STREQUAL "")
  execute_process(COMMAND date -u -R OUTPUT_VARIABLE _kt_changelog_date OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(KELTROVE_PACKAGE_CONTACT "Keltrove <desktop@keltrove.example>")
string(SUBSTRING "${KELTROVE_RELEASE_DATE}" 0 4 KELTROVE_RELEASE_YEAR)
configure_file(${PROJECT_SOURCE_DIR}/config/linux/copyright.in ${_kt_doc_dir}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/config/linux/changelog.in ${_kt_doc_dir}/changelog @ONLY)
execute_process(COMMAND gzip -9nf -k ${_kt_doc_dir}/changelog RESULT_VARIABLE _kt_gzip_rc)
if(NOT _kt_gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${_kt_doc_dir}/changelog")
endif()
install(FILES ${_kt_doc_dir}/copyright ${_kt_doc_dir}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/keltrove-desktop)

# `cpack -G DEB` in a release tree. The package installs under the tree's
# prefix, so the places compiled into the client (the sync runtime's library
# folder) are where the package puts them: configure with
# -DCMAKE_INSTALL_PREFIX=/usr for a distribution package.
set(CPACK_PACKAGE_NAME keltrove-desktop)
set(CPACK_PACKAGE_VENDOR "Keltrove")
set(CPACK_PACKAGE_CONTACT "${KELTROVE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client of the Keltrove encrypted file service")
# The extended description is the AppStream summary and description, so the
# package manager and the software centre say the same.
file(READ ${_kt_metainfo} _kt_metainfo_text)
string(REGEX MATCH "<summary>([^<]*)</summary>" _kt_match "${_kt_metainfo_text}")
set(_kt_summary "${CMAKE_MATCH_1}")
string(REGEX MATCH "<description>[ \n]*<p>([^<]*)</p>" _kt_match "${_kt_metainfo_text}")
string(REGEX REPLACE "[ \n]+" " " _kt_paragraph "${CMAKE_MATCH_1}")
string(STRIP "${_kt_paragraph}" _kt_paragraph)
if(_kt_summary STREQUAL "" OR _kt_paragraph STREQUAL "")
  message(FATAL_ERROR "${_kt_metainfo} has no summary or description paragraph for the package")
endif()
# Lines of at most 72 characters; CPack indents them.
function(keltrove_wrap_words text out)
  string(REPLACE " " ";" _words "${text}")
  set(_lines "")
  set(_line "")
  foreach(_word IN LISTS _words)
    string(LENGTH "${_line} ${_word}" _length)
    if(_line STREQUAL "")
      set(_line "${_word}")
    elseif(_length GREATER 72)
      string(APPEND _lines "${_line}\n")
      set(_line "${_word}")
    else()
      string(APPEND _line " ${_word}")
    endif()
  endforeach()
  set(${out} "${_lines}${_line}" PARENT_SCOPE)
endfunction()
keltrove_wrap_words("${_kt_paragraph}" _kt_paragraph)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_kt_summary}.\n\n${_kt_paragraph}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The debug symbols stay in the build tree.
set(CPACK_STRIP_FILES ON)
# The libraries' packages as dpkg-shlibdeps finds them from the executable;
# fuse3 for fusermount3, which mounts and detaches the cloud folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
# Node.js runs the sync runtime and the drive server, which are installed
# apart from this package; the client itself runs without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nodejs")
include(CPack)
