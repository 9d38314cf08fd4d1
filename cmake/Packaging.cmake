# Install rules and Debian packages (CPack, one package per component):
#   host    - KLumoApplication, register-host, and the system-wide
#             native-messaging manifests of Google Chrome, Chromium and Edge;
#   service - LUMOServiceController and its systemd unit.
# Every location is an absolute build setting: the host checks the service
# at kServicePath, and the manifests name the host's path, so neither may
# move with CMAKE_INSTALL_PREFIX. `cmake --install` honours DESTDIR.

set(KORV_HOST_INSTALL_PATH "/opt/korvane/KLumoApplication/KLumoApplication"
  CACHE FILEPATH "Installed path of the host binary (named by the browser manifests)")
set(KORV_EXTENSION_IDS ""
  CACHE STRING "Extension identifiers the system-wide manifests allow (list; 32 letters a-p each)")
set(KORV_PACKAGE_CONTACT "Korvane <packaging@korvane.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")
set(KORV_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the service's unit is installed")

# Installing (and so CPack) takes the build as it is and never starts one:
# the package test runs cpack inside a test run, where a build of the whole
# tree would race the tests and any other build of the same tree. Build
# first, then install or package.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(_korv_manifest_dirs
  /etc/opt/chrome/native-messaging-hosts
  /etc/chromium/native-messaging-hosts
  /etc/opt/edge/native-messaging-hosts)

foreach(_p KORV_HOST_INSTALL_PATH KORV_SERVICE_PATH)
  if(NOT IS_ABSOLUTE "${${_p}}")
    message(FATAL_ERROR "${_p} must be an absolute path, got '${${_p}}'")
  endif()
endforeach()

# allowed_origins: a browser refuses a malformed origin, so a bad identifier
# stops the configuration here rather than shipping a host no one can start.
string(REPLACE "," ";" _korv_ids "${KORV_EXTENSION_IDS}")
set(_korv_origins "")
foreach(_id IN LISTS _korv_ids)
  string(STRIP "${_id}" _id)
  if(_id STREQUAL "")
    continue()
  endif()
  if(NOT _id MATCHES "^[a-p]+$" OR NOT _id MATCHES "^................................$")
    message(FATAL_ERROR "KORV_EXTENSION_IDS: '${_id}' is not an extension identifier "
      "(exactly 32 letters from a to p)")
  endif()
  list(APPEND _korv_origins "\"chrome-extension://${_id}/\"")
endforeach()
list(REMOVE_DUPLICATES _korv_origins)
if(_korv_origins)
  # Laid out as register-host writes it, so both produce the same bytes.
  list(JOIN _korv_origins ",\n    " _korv_joined)
  set(KORV_ALLOWED_ORIGINS_JSON "[\n    ${_korv_joined}\n  ]")
else()
  set(KORV_ALLOWED_ORIGINS_JSON "[]")
  message(STATUS "KORV_EXTENSION_IDS is empty: the packaged manifests allow no extension "
    "until it is set (or register-host is run per user)")
endif()

set(KORV_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/native-messaging-host.json.in
  ${KORV_PACKAGING_DIR}/${KORV_BUNDLE_IDENTIFIER}.json @ONLY)

# ---- host
get_filename_component(_korv_host_dir "${KORV_HOST_INSTALL_PATH}" DIRECTORY)
get_filename_component(_korv_host_name "${KORV_HOST_INSTALL_PATH}" NAME)
install(PROGRAMS $<TARGET_FILE:KLumoApplication>
  DESTINATION ${_korv_host_dir} RENAME ${_korv_host_name} COMPONENT host)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/register-host
  DESTINATION ${_korv_host_dir} COMPONENT host)
set(_korv_conffiles "")
foreach(_d IN LISTS _korv_manifest_dirs)
  install(FILES ${KORV_PACKAGING_DIR}/${KORV_BUNDLE_IDENTIFIER}.json
    DESTINATION ${_d} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT host)
  string(APPEND _korv_conffiles "${_d}/${KORV_BUNDLE_IDENTIFIER}.json\n")
endforeach()
# Manifests are configuration: an administrator who adds an extension keeps
# that edit across upgrades.
file(WRITE ${KORV_PACKAGING_DIR}/host/conffiles "${_korv_conffiles}")

# ---- service
set(_korv_components host)
if(TARGET LUMOServiceController)
  list(APPEND _korv_components service)
  get_filename_component(_korv_service_dir "${KORV_SERVICE_PATH}" DIRECTORY)
  get_filename_component(_korv_service_name "${KORV_SERVICE_PATH}" NAME)
  install(PROGRAMS $<TARGET_FILE:LUMOServiceController>
    DESTINATION ${_korv_service_dir} RENAME ${_korv_service_name} COMPONENT service)
  # The unit may name build settings (@KORV_SERVICE_PATH@ ...) when it comes
  # as a template.
  set(_korv_unit_src ${PROJECT_SOURCE_DIR}/packaging/LUMOServiceController.service)
  if(EXISTS ${_korv_unit_src}.in)
    configure_file(${_korv_unit_src}.in ${KORV_PACKAGING_DIR}/LUMOServiceController.service @ONLY)
    set(_korv_unit_src ${KORV_PACKAGING_DIR}/LUMOServiceController.service)
  endif()
  if(EXISTS ${_korv_unit_src})
    install(FILES ${_korv_unit_src} DESTINATION ${KORV_SYSTEMD_UNIT_DIR} COMPONENT service)
    set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/debian-service/postinst
      ${PROJECT_SOURCE_DIR}/packaging/debian-service/prerm
      ${PROJECT_SOURCE_DIR}/packaging/debian-service/postrm)
  else()
    message(STATUS "packaging/LUMOServiceController.service is missing: "
      "the service package carries no unit")
  endif()
endif()

set(_korv_cpack_config ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
set(_korv_host_package korvane-rum-native-host)
set(_korv_service_package korvane-lumo-service)

# ---- what the packages hold, for tests/ship to check the built packages
set(_korv_layout "{}")
foreach(_k host_path:KORV_HOST_INSTALL_PATH service_path:KORV_SERVICE_PATH
    bundle_id:KORV_BUNDLE_IDENTIFIER unit_dir:KORV_SYSTEMD_UNIT_DIR version:PROJECT_VERSION
    cpack_config:_korv_cpack_config host_package:_korv_host_package
    service_package:_korv_service_package)
  string(REPLACE ":" ";" _kv "${_k}")
  list(GET _kv 0 _key)
  list(GET _kv 1 _var)
  string(JSON _korv_layout SET "${_korv_layout}" ${_key} "\"${${_var}}\"")
endforeach()
set(_korv_json_list "[]")
set(_i 0)
foreach(_o IN LISTS _korv_origins)
  string(JSON _korv_json_list SET "${_korv_json_list}" ${_i} "${_o}")
  math(EXPR _i "${_i} + 1")
endforeach()
string(JSON _korv_layout SET "${_korv_layout}" allowed_origins "${_korv_json_list}")
foreach(_listvar manifest_dirs:_korv_manifest_dirs components:_korv_components)
  string(REPLACE ":" ";" _kv "${_listvar}")
  list(GET _kv 0 _key)
  list(GET _kv 1 _var)
  set(_arr "[]")
  set(_i 0)
  foreach(_v IN LISTS ${_var})
    string(JSON _arr SET "${_arr}" ${_i} "\"${_v}\"")
    math(EXPR _i "${_i} + 1")
  endforeach()
  string(JSON _korv_layout SET "${_korv_layout}" ${_key} "${_arr}")
endforeach()
if(DEFINED CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA)
  string(JSON _korv_layout SET "${_korv_layout}" unit true)
else()
  string(JSON _korv_layout SET "${_korv_layout}" unit false)
endif()
file(WRITE ${KORV_PACKAGING_DIR}/layout.json "${_korv_layout}\n")

# ---- Debian packages
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane-rum)
set(CPACK_PACKAGE_VENDOR Korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KORV_PACKAGE_CONTACT}")
set(CPACK_COMPONENTS_ALL ${_korv_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# Library dependencies (POCO, OpenSSL, libplist, ...) from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_HOST_PACKAGE_NAME ${_korv_host_package})
set(CPACK_DEBIAN_HOST_DESCRIPTION
  "Korvane RUM native-messaging host\n The KLumoApplication host that the Korvane RUM browser extension starts in\n Google Chrome, Chromium and Microsoft Edge, with its system-wide manifests.")
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA ${KORV_PACKAGING_DIR}/host/conffiles)
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS ${_korv_service_package})
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME ${_korv_service_package})
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
  "Korvane LUMO monitoring service\n LUMOServiceController, the reference monitoring service that answers the\n RUM native-messaging host, with its systemd unit.")
set(CPACK_COMPONENT_HOST_DESCRIPTION "Korvane RUM native-messaging host")
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "Korvane LUMO monitoring service")
include(CPack)
