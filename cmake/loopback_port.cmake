# The loopback port of a build tree's test service: the end-to-end client
# and the benchmark client are built against http://127.0.0.1:<port>, and the
# end-to-end suites serve a second, ungranted origin on <port> + 1. Derived
# from the tree's folder, so that trees running their suites at the same time
# do not collide, and kept below the kernel's ephemeral range (32768 and up),
# from which outgoing connections take their ports.
#
# Included: keltrove_loopback_port(<out-var> <tree-folder>).
# As a script, prints the port of a tree:
#   cmake -DKELTROVE_TREE=<tree-folder> -P cmake/loopback_port.cmake

function(keltrove_loopback_port out tree)
  get_filename_component(tree "${tree}" ABSOLUTE)
  string(SHA256 hash "${tree}")
  string(SUBSTRING "${hash}" 0 6 head)
  # Even ports from 24000 to 31998, each tree owning the odd one above too.
  math(EXPR slot "0x${head} % 4000")
  math(EXPR port "24000 + 2 * ${slot}")
  set(${out} ${port} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT KELTROVE_TREE)
    message(FATAL_ERROR "usage: cmake -DKELTROVE_TREE=<tree-folder> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  keltrove_loopback_port(_port "${KELTROVE_TREE}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${_port}")
endif()
