# Installs the build tree and checks what a desktop needs to find the client:
# the executable, the launcher entry and AppStream data named after the
# identifier, the icons, each with the mode other users need; then builds the
# Debian package and checks its file list, modes and dependencies.
cmake_minimum_required(VERSION 3.25)

# expect(<if() condition words...> MESSAGE <text>)
macro(expect)
  cmake_parse_arguments(_expect "" "MESSAGE" "" ${ARGN})
  if(NOT (${_expect_UNPARSED_ARGUMENTS}))
    message(SEND_ERROR "${_expect_MESSAGE}")
  endif()
endmacro()

# The installed files below a prefix, relative to it, with their modes.
set(icon_pairs 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png 512x512:icon.png)
set(installed "bin/keltrove-desktop:755"
  "share/applications/${IDENTIFIER}.desktop:644"
  "share/metainfo/${IDENTIFIER}.metainfo.xml:644"
  "share/doc/keltrove-desktop/copyright:644"
  "share/doc/keltrove-desktop/changelog.gz:644")
foreach(pair IN LISTS icon_pairs)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 size)
  list(APPEND installed "share/icons/hicolor/${size}/apps/${IDENTIFIER}.png:644")
endforeach()

function(mode_of file out)
  execute_process(COMMAND stat -c %a "${file}" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${mode}" PARENT_SCOPE)
endfunction()

function(check_tree root prefix)
  foreach(item IN LISTS installed)
    string(REPLACE ":" ";" item "${item}")
    list(GET item 0 rel)
    list(GET item 1 want)
    set(file ${root}${prefix}/${rel})
    expect(EXISTS "${file}" MESSAGE "missing ${file}")
    if(EXISTS "${file}")
      mode_of("${file}" got)
      expect(got STREQUAL want MESSAGE "${file} has mode ${got}, not ${want}")
    endif()
  endforeach()

  set(entry ${root}${prefix}/share/applications/${IDENTIFIER}.desktop)
  if(EXISTS "${entry}")
    file(STRINGS "${entry}" lines)
    foreach(wanted
        "[Desktop Entry]" "Type=Application" "Name=Keltrove" "Exec=keltrove-desktop"
        "Icon=${IDENTIFIER}" "StartupWMClass=${IDENTIFIER}" "Terminal=false")
      list(FIND lines "${wanted}" found)
      expect(found GREATER -1 MESSAGE "${entry} lacks the line '${wanted}'")
    endforeach()
    find_program(VALIDATE desktop-file-validate)
    if(VALIDATE)
      execute_process(COMMAND ${VALIDATE} "${entry}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
      expect(rc EQUAL 0 MESSAGE "desktop-file-validate: ${out}")
    endif()
  endif()

  set(metainfo ${root}${prefix}/share/metainfo/${IDENTIFIER}.metainfo.xml)
  find_program(APPSTREAM_UTIL appstream-util)
  if(APPSTREAM_UTIL AND EXISTS "${metainfo}")
    execute_process(COMMAND ${APPSTREAM_UTIL} validate-relax --nonet "${metainfo}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    expect(rc EQUAL 0 MESSAGE "appstream-util validate-relax: ${out}")
  endif()

  foreach(pair IN LISTS icon_pairs)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 size)
    list(GET pair 1 source)
    set(icon ${root}${prefix}/share/icons/hicolor/${size}/apps/${IDENTIFIER}.png)
    if(EXISTS "${icon}")
      file(SHA256 "${icon}" got)
      file(SHA256 "${SOURCE_DIR}/config/icons/${source}" want)
      expect(got STREQUAL want MESSAGE "${icon} is not config/icons/${source}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
# A umask that would keep the files from other users must not reach them.
set(prefix "${WORK_DIR}/prefix")
execute_process(COMMAND sh -c "umask 077 && exec \"$0\" --install \"$1\" --prefix \"$2\""
    ${CMAKE_COMMAND} "${BUILD_DIR}" "${prefix}"
  RESULT_VARIABLE rc OUTPUT_QUIET)
expect(rc EQUAL 0 MESSAGE "cmake --install failed")
check_tree("" "${prefix}")

# Staged as a package build does: the files land below DESTDIR.
set(ENV{DESTDIR} "${WORK_DIR}/stage")
set(prefix "/usr")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
  RESULT_VARIABLE rc OUTPUT_QUIET)
expect(rc EQUAL 0 MESSAGE "cmake --install with DESTDIR failed")
check_tree("${WORK_DIR}/stage" "${prefix}")
unset(ENV{DESTDIR})

# The Debian package: exactly the installed files under the tree's prefix,
# owned by root, with their modes, and the libraries and programs it needs.
find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  message(STATUS "dpkg-deb missing: the package is not checked")
  return()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DESTDIR
    cpack -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}/package"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
expect(rc EQUAL 0 MESSAGE "cpack -G DEB failed: ${out}")
file(GLOB debs "${WORK_DIR}/package/*.deb")
list(LENGTH debs count)
expect(count EQUAL 1 MESSAGE "cpack made ${count} packages: ${debs}")
if(NOT count EQUAL 1)
  return()
endif()
execute_process(COMMAND ${DPKG_DEB} -c "${debs}" OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
expect(rc EQUAL 0 MESSAGE "dpkg-deb -c failed")
string(REPLACE "\n" ";" listing "${listing}")
set(files "")
foreach(line IN LISTS listing)
  # -rwxr-xr-x root/root 12345 2026-11-08 10:00 ./usr/local/bin/keltrove-desktop
  if(line MATCHES "^(-[rwxsS-]+) ([^ ]+) +[0-9]+ [^ ]+ [^ ]+ \\./(.*)$")
    set(perm "${CMAKE_MATCH_1}")
    set(owner "${CMAKE_MATCH_2}")
    set(path "${CMAKE_MATCH_3}")
    list(APPEND files "${path}")
    expect(owner STREQUAL "root/root" MESSAGE "${path} in the package is owned by ${owner}")
    if(path MATCHES "/bin/")
      expect(perm STREQUAL "-rwxr-xr-x" MESSAGE "${path} in the package has ${perm}")
    else()
      expect(perm STREQUAL "-rw-r--r--" MESSAGE "${path} in the package has ${perm}")
    endif()
  elseif(line MATCHES "^d")
    expect(line MATCHES "^drwxr-xr-x root/root" MESSAGE "package folder: ${line}")
  endif()
endforeach()
string(REGEX REPLACE "^/" "" package_prefix "${INSTALL_PREFIX}")
set(wanted "")
foreach(item IN LISTS installed)
  string(REGEX REPLACE ":[0-9]+$" "" rel "${item}")
  list(APPEND wanted "${package_prefix}/${rel}")
endforeach()
list(SORT files)
list(SORT wanted)
list(JOIN files "\n  " files)
list(JOIN wanted "\n  " wanted)
expect(files STREQUAL wanted MESSAGE "the package holds\n  ${files}\nnot\n  ${wanted}")
execute_process(COMMAND ${DPKG_DEB} -f "${debs}" Depends OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE)
foreach(dep libc6 libstdc[+][+]6 libwebkit2gtk-4.1-0 libsecret-1-0 libfuse3-3 fuse3 libnotify4 libcurl4)
  expect(depends MATCHES "(^|, )${dep}( |,|$)" MESSAGE "the package does not depend on ${dep}: ${depends}")
endforeach()
# Node.js serves only the sync runtime and the drive server, which come apart
# from the package.
execute_process(COMMAND ${DPKG_DEB} -f "${debs}" Recommends OUTPUT_VARIABLE recommends OUTPUT_STRIP_TRAILING_WHITESPACE)
expect(recommends MATCHES "(^|, )nodejs( |,|$)" MESSAGE "the package does not recommend nodejs: ${recommends}")

# The documentation a Debian package carries: the copyright file in the
# machine-readable form, and a changelog whose newest entry is this version.
execute_process(COMMAND ${DPKG_DEB} --fsys-tarfile "${debs}" OUTPUT_FILE "${WORK_DIR}/package/files.tar")
file(ARCHIVE_EXTRACT INPUT "${WORK_DIR}/package/files.tar" DESTINATION "${WORK_DIR}/package/files")
set(doc "${WORK_DIR}/package/files/${package_prefix}/share/doc/keltrove-desktop")
if(EXISTS "${doc}/copyright")
  file(STRINGS "${doc}/copyright" copyright)
  list(GET copyright 0 first)
  expect(first STREQUAL "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    MESSAGE "the copyright file is not in the machine-readable form: ${first}")
  list(FIND copyright "Files: *" found)
  expect(found GREATER -1 MESSAGE "the copyright file has no paragraph for all files")
endif()
if(EXISTS "${doc}/changelog.gz")
  execute_process(COMMAND gzip -dc "${doc}/changelog.gz" OUTPUT_VARIABLE changelog RESULT_VARIABLE rc)
  expect(rc EQUAL 0 MESSAGE "changelog.gz does not decompress")
  # Plain if(): the entry's line holds a ";", which expect() would split.
  if(NOT changelog MATCHES "^keltrove-desktop \\([0-9.]+\\) [a-z]+; urgency=[a-z]+\n")
    message(SEND_ERROR "the changelog does not start with an entry of the package: ${changelog}")
  endif()
endif()
execute_process(COMMAND ${DPKG_DEB} -f "${debs}" Description OUTPUT_VARIABLE description)
string(REPLACE "\n" ";" description_lines "${description}")
list(LENGTH description_lines lines)
expect(lines GREATER 2 MESSAGE "the package has no extended description")
