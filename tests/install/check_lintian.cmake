# Packages an existing build of the client for the prefix /usr and has
# lintian check the package: no error, and in an optimised build none of the
# hardening tags either. Said plainly and skipped where lintian is missing.
cmake_minimum_required(VERSION 3.25)

find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message("lintian skipped: lintian is not installed")
  return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DESTDIR
    cpack -G DEB --config "${APP_DIR}/CPackConfig.cmake" -B "${WORK_DIR}" -D CPACK_PACKAGING_INSTALL_PREFIX=/usr
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed: ${out}")
endif()
file(GLOB debs "${WORK_DIR}/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} packages: ${debs}")
endif()

execute_process(COMMAND ${LINTIAN} --display-info "${debs}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc MATCHES "^[01]$")
  # 1 is lintian's answer when it found errors; anything else means it did not run.
  message(FATAL_ERROR "lintian did not run (${rc}): ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(refused "")
foreach(line IN LISTS lines)
  if(line MATCHES "^E: " OR (OPTIMISED AND line MATCHES "^[EWI]: [^ ]+ hardening-"))
    string(APPEND refused "\n  ${line}")
  endif()
endforeach()
if(NOT refused STREQUAL "")
  message(FATAL_ERROR "lintian refuses the package:${refused}\n\nall it said:\n${out}")
endif()
message(STATUS "lintian accepts ${debs}:\n${out}")
file(REMOVE_RECURSE "${WORK_DIR}")
