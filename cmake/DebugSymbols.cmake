# Install-time step of a -dbgsym component: the debug information of the
# built (unstripped) binary KORV_BUILT, installed under
# KORV_DEBUG_ROOT/usr/lib/debug/.build-id/<first two hex digits>/<rest>.debug,
# where debuggers look it up by the build id the stripped binary keeps.

find_program(_korv_objcopy NAMES objcopy REQUIRED)
find_program(_korv_readelf NAMES readelf REQUIRED)
execute_process(COMMAND ${_korv_readelf} --notes "${KORV_BUILT}"
  OUTPUT_VARIABLE _korv_notes RESULT_VARIABLE _korv_rc)
if(NOT _korv_rc EQUAL 0 OR NOT _korv_notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${KORV_BUILT} has no build id: its debug symbols cannot be found by one")
endif()
set(_korv_dir "${KORV_DEBUG_ROOT}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}")
set(_korv_file "${_korv_dir}/${CMAKE_MATCH_2}.debug")
file(MAKE_DIRECTORY "${_korv_dir}")
execute_process(COMMAND ${_korv_objcopy} --only-keep-debug --compress-debug-sections
  "${KORV_BUILT}" "${_korv_file}" RESULT_VARIABLE _korv_rc ERROR_VARIABLE _korv_err)
if(NOT _korv_rc EQUAL 0)
  message(FATAL_ERROR "objcopy --only-keep-debug ${KORV_BUILT}: ${_korv_err}")
endif()
file(CHMOD "${_korv_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
message(STATUS "Debug symbols: ${_korv_file}")
