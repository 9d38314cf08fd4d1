# Install-time step for one installed binary (included by the install rules
# of Packaging.cmake, with KORV_STAGED naming the installed file):
#   1. strip it when stripping is on, as dh_strip does for executables;
#   2. sign it (KORV_SIGN_AS non-empty, a certificate and key given) with
#      the maker's certificate and
#      key, hardened runtime on, its Info dictionary carrying the bundle
#      identifier and versions; the signature covers the stripped bytes;
#   3. check that the signer's team is the maker's team, which the host
#      and the service demand of each other.

if(CMAKE_INSTALL_DO_STRIP)
  find_program(_korv_strip NAMES strip REQUIRED)
  execute_process(COMMAND ${_korv_strip} --remove-section=.comment --remove-section=.note
    "${KORV_STAGED}" RESULT_VARIABLE _korv_rc ERROR_VARIABLE _korv_err)
  if(NOT _korv_rc EQUAL 0)
    message(FATAL_ERROR "strip ${KORV_STAGED}: ${_korv_err}")
  endif()
endif()

# The build settings, else the environment of this installation.
foreach(_v KORV_SIGNING_CERTIFICATE KORV_SIGNING_KEY KORV_SIGNING_CHAIN)
  if("${${_v}}" STREQUAL "" AND DEFINED ENV{${_v}})
    set(${_v} "$ENV{${_v}}")
  endif()
endforeach()
if(NOT KORV_SIGN_AS STREQUAL "" AND (KORV_SIGNING_CERTIFICATE STREQUAL "" OR KORV_SIGNING_KEY STREQUAL ""))
  if(NOT KORV_SIGNING_CERTIFICATE STREQUAL "" OR NOT KORV_SIGNING_KEY STREQUAL "")
    message(FATAL_ERROR "KORV_SIGNING_CERTIFICATE and KORV_SIGNING_KEY go together")
  endif()
  set(KORV_SIGN_AS "")
endif()

if(NOT KORV_SIGN_AS STREQUAL "")
  set(_korv_args --cert "${KORV_SIGNING_CERTIFICATE}" --key "${KORV_SIGNING_KEY}"
    --identifier "${KORV_SIGN_AS}" --runtime
    --info-entry "CFBundleIdentifier=${KORV_SIGN_AS}"
    --info-entry "CFBundleShortVersionString=${KORV_SHORT_VERSION}"
    --info-entry "CFBundleVersion=${KORV_VERSION}")
  if(NOT KORV_SIGNING_CHAIN STREQUAL "")
    list(APPEND _korv_args --chain "${KORV_SIGNING_CHAIN}")
  endif()
  execute_process(COMMAND "${KORV_CODESIGN}" ${_korv_args} "${KORV_STAGED}"
    RESULT_VARIABLE _korv_rc ERROR_VARIABLE _korv_err)
  if(NOT _korv_rc EQUAL 0)
    message(FATAL_ERROR "signing ${KORV_STAGED} failed: ${_korv_err}")
  endif()
  execute_process(COMMAND "${KORV_CODESIGN}" --display "${KORV_STAGED}"
    OUTPUT_VARIABLE _korv_display RESULT_VARIABLE _korv_rc)
  if(NOT _korv_rc EQUAL 0 OR NOT _korv_display MATCHES "\nSignerTeam=${KORV_TEAM_IDENTIFIER}\n")
    file(REMOVE "${KORV_STAGED}.codesig")
    message(FATAL_ERROR "the signing certificate's team is not the maker's team "
      "${KORV_TEAM_IDENTIFIER} (KORV_TEAM_IDENTIFIER): hosts and the service would refuse "
      "${KORV_STAGED}")
  endif()
  message(STATUS "Signed: ${KORV_STAGED} as ${KORV_SIGN_AS}")
endif()
