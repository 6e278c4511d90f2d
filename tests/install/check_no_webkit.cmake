# Configures the source tree with a pkg-config search path that holds every
# module of this machine but webkit2gtk-4.1.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
set(pc_dir "${WORK_DIR}/pkgconfig")
file(MAKE_DIRECTORY "${pc_dir}")
execute_process(COMMAND pkg-config --variable pc_path pkg-config OUTPUT_VARIABLE search OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE ":" ";" search "${search}")
foreach(dir IN LISTS search)
  file(GLOB pcs "${dir}/*.pc")
  foreach(pc IN LISTS pcs)
    get_filename_component(name "${pc}" NAME)
    if(NOT name MATCHES "^webkit2gtk-" AND NOT EXISTS "${pc_dir}/${name}")
      file(CREATE_LINK "${pc}" "${pc_dir}/${name}" SYMBOLIC)
    endif()
  endforeach()
endforeach()

function(configure tree out_rc out_text)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${pc_dir} --unset=PKG_CONFIG_PATH
      ${CMAKE_COMMAND} -G "${GENERATOR}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/${tree}" -DBUILD_TESTING=OFF ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

configure(plain rc text)
if(rc EQUAL 0)
  message(SEND_ERROR "configure without WebKitGTK succeeded:\n${text}")
endif()
string(REGEX REPLACE "[ \n]+" " " flat "${text}")
foreach(wanted "webkit2gtk-4.1" "libwebkit2gtk-4.1-dev" "-DKELTROVE_HEADLESS=ON")
  string(FIND "${flat}" "${wanted}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "configure's failure does not say '${wanted}':\n${text}")
  endif()
endforeach()

configure(headless rc text -DKELTROVE_HEADLESS=ON)
if(NOT rc EQUAL 0)
  message(SEND_ERROR "configure with KELTROVE_HEADLESS=ON failed:\n${text}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
