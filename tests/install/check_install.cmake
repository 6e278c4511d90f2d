# Installs the build tree and checks what a desktop needs to find the client:
# the executable, the launcher entry named after the identifier, the icons.
cmake_minimum_required(VERSION 3.25)

# expect(<if() condition words...> MESSAGE <text>)
macro(expect)
  cmake_parse_arguments(_expect "" "MESSAGE" "" ${ARGN})
  if(NOT (${_expect_UNPARSED_ARGUMENTS}))
    message(SEND_ERROR "${_expect_MESSAGE}")
  endif()
endmacro()

function(check_tree root prefix)
  set(bin ${root}${prefix}/bin/keltrove-desktop)
  set(entry ${root}${prefix}/share/applications/${IDENTIFIER}.desktop)
  expect(EXISTS "${bin}" MESSAGE "missing ${bin}")
  expect(EXISTS "${entry}" MESSAGE "missing ${entry}")
  if(NOT EXISTS "${entry}")
    return()
  endif()
  file(STRINGS "${entry}" lines)
  # The entry starts the installed executable where it runs, never the
  # staging folder it was copied through.
  foreach(wanted
      "[Desktop Entry]" "Type=Application" "Name=Keltrove" "Exec=${prefix}/bin/keltrove-desktop"
      "Icon=${IDENTIFIER}" "StartupWMClass=${IDENTIFIER}" "Terminal=false")
    list(FIND lines "${wanted}" found)
    expect(found GREATER -1 MESSAGE "${entry} lacks the line '${wanted}'")
  endforeach()
  find_program(VALIDATE desktop-file-validate)
  if(VALIDATE)
    execute_process(COMMAND ${VALIDATE} "${entry}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    expect(rc EQUAL 0 MESSAGE "desktop-file-validate: ${out}")
  endif()
  foreach(pair 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png 512x512:icon.png)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 size)
    list(GET pair 1 source)
    set(icon ${root}${prefix}/share/icons/hicolor/${size}/apps/${IDENTIFIER}.png)
    expect(EXISTS "${icon}" MESSAGE "missing ${icon}")
    if(EXISTS "${icon}")
      file(SHA256 "${icon}" got)
      file(SHA256 "${SOURCE_DIR}/config/icons/${source}" want)
      expect(got STREQUAL want MESSAGE "${icon} is not config/icons/${source}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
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
