# The configure-time check of KELTROVE_PUBLIC_ORIGIN: run with cmake -P.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/origin_check.cmake)

set(_failures 0)
# origin | the fault's words ("" for a usable origin) | the origin suggested
set(_cases
  "https://app.keltrove.example||"
  "http://127.0.0.1:8123||"
  "https://a-b.example:8443||"
  "https://app.keltrove.example/|ends with \"/\"|https://app.keltrove.example"
  "https://app.keltrove.example//|ends with \"/\"|https://app.keltrove.example"
  "https://App.Keltrove.example|upper-case letters in its host|https://app.keltrove.example"
  "HTTPS://app.example|upper-case scheme|https://app.example"
  "https://app.example/dashboard|has a path|https://app.example"
  "https://app.example?x=1|query or fragment|https://app.example"
  "app.keltrove.example|has no scheme|"
  "ftp://app.example|only https and http serve|"
  "https://|has no host|"
  "https://:8080|has no host|"
  "https://user:pw@app.example|user name or password|"
  "https://app.example:|without a port|https://app.example"
  "https://app.example:80a|not decimal|"
  "https://app.example:70000|outside 1 to 65535|"
  "https://app.example:0|outside 1 to 65535|"
  "https://app_x.example|other than lower-case letters|"
  " https://app.example|white space|https://app.example"
  "|is empty|"
)
foreach(_case IN LISTS _cases)
  string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|(.*)$" _ "${_case}")
  set(_origin "${CMAKE_MATCH_1}")
  set(_fault "${CMAKE_MATCH_2}")
  set(_suggest "${CMAKE_MATCH_3}")
  keltrove_origin_fault("${_origin}" _got)
  if(_fault STREQUAL "")
    if(NOT _got STREQUAL "")
      message(SEND_ERROR "\"${_origin}\": refused: ${_got}")
      math(EXPR _failures "${_failures} + 1")
    endif()
    continue()
  endif()
  string(FIND "${_got}" "${_fault}" _at)
  if(_at LESS 0)
    message(SEND_ERROR "\"${_origin}\": wanted a fault with \"${_fault}\", got \"${_got}\"")
    math(EXPR _failures "${_failures} + 1")
  endif()
  if(NOT _suggest STREQUAL "")
    string(FIND "${_got}" "give \"${_suggest}\"" _at)
    if(_at LESS 0)
      message(SEND_ERROR "\"${_origin}\": wanted the suggestion \"${_suggest}\", got \"${_got}\"")
      math(EXPR _failures "${_failures} + 1")
    endif()
  endif()
endforeach()
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} origin check case(s) failed")
endif()
