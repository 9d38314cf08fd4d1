# Install rules and Debian packages (CPack, one package per component):
#   host     - KLumoApplication (set-group-id korvane-rum through
#              dpkg-statoverride in postinst), register-host, korv-codesign,
#              korv-resign-browsers and its dpkg trigger on the browsers'
#              folders, and /etc/korvane/extensions.conf, from which
#              postinst and register-host write the system-wide manifests;
#   service  - LUMOServiceController, its systemd unit, its options
#              (/etc/default/LUMOServiceController) and its RUM policy
#              (/etc/korvane/lumo-policy.json);
#   hostdbg, servicedbg - their debug symbols (the -dbgsym packages).
#
# Binaries are stripped when installed with stripping on (CPack does it;
# `cmake --install --strip`), their debug information going to
# /usr/lib/debug/.build-id/ in the dbgsym component; then, when the build
# settings name the maker's signing certificate and key, the host and the
# service are signed (the signature covers the stripped bytes).
# Every location is an absolute build setting: the host checks the service
# at kServicePath, and the manifests name the host's path, so neither may
# move with CMAKE_INSTALL_PREFIX. `cmake --install` honours DESTDIR.

set(KORV_HOST_INSTALL_PATH "/opt/korvane/KLumoApplication/KLumoApplication"
  CACHE FILEPATH "Installed path of the host binary (named by the browser manifests)")
set(KORV_PACKAGE_CONTACT "Korvane <packaging@korvane.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")
set(KORV_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the service's unit is installed")
# The maker's code-signing certificate (its OU must be KORV_TEAM_IDENTIFIER)
# and key, PEM files; intermediates optional. Left empty, the variables of
# the same names in the environment of `cpack` / `cmake --install` are used
# (so a CI secret need not be written into the cache); without either the
# binaries are packaged unsigned, and hosts and the service refuse them
# outside tests.
set(KORV_SIGNING_CERTIFICATE "" CACHE FILEPATH "Maker's code-signing certificate (PEM) to sign the packaged binaries")
set(KORV_SIGNING_KEY "" CACHE FILEPATH "Private key of KORV_SIGNING_CERTIFICATE (PEM)")
set(KORV_SIGNING_CHAIN "" CACHE FILEPATH "Intermediate certificates to embed in the signatures (PEM, optional)")
if((KORV_SIGNING_CERTIFICATE STREQUAL "" AND NOT KORV_SIGNING_KEY STREQUAL "") OR
   (KORV_SIGNING_KEY STREQUAL "" AND NOT KORV_SIGNING_CERTIFICATE STREQUAL ""))
  message(FATAL_ERROR "KORV_SIGNING_CERTIFICATE and KORV_SIGNING_KEY go together")
endif()
foreach(_f KORV_SIGNING_CERTIFICATE KORV_SIGNING_KEY KORV_SIGNING_CHAIN)
  if(NOT "${${_f}}" STREQUAL "" AND NOT EXISTS "${${_f}}")
    message(FATAL_ERROR "${_f}: ${${_f}} does not exist")
  endif()
endforeach()

# Installing (and so CPack) takes the build as it is and never starts one:
# the package test runs cpack inside a test run, where a build of the whole
# tree would race the tests and any other build of the same tree. Build
# first, then install or package.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

foreach(_p KORV_HOST_INSTALL_PATH KORV_SERVICE_PATH)
  if(NOT IS_ABSOLUTE "${${_p}}")
    message(FATAL_ERROR "${_p} must be an absolute path, got '${${_p}}'")
  endif()
endforeach()

set(KORV_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${KORV_PACKAGING_DIR})

# korv_install_binary(TARGET DESTINATION COMPONENT DEBUG_COMPONENT [SIGN_AS id])
# Installs a target's binary at an absolute path under another name, strips
# it when stripping is on (its debug information into DEBUG_COMPONENT, by
# build id, as dh_strip lays it out), and signs it as `id` with the hardened
# runtime when the signing settings are given.
set(_korv_codesign $<TARGET_FILE:korv-codesign>)
function(korv_install_binary)
  cmake_parse_arguments(B "" "TARGET;DESTINATION;COMPONENT;DEBUG_COMPONENT;SIGN_AS" "" ${ARGN})
  get_filename_component(_dir "${B_DESTINATION}" DIRECTORY)
  get_filename_component(_name "${B_DESTINATION}" NAME)
  install(PROGRAMS $<TARGET_FILE:${B_TARGET}> DESTINATION ${_dir} RENAME ${_name}
    COMPONENT ${B_COMPONENT})
  set(_sign "${B_SIGN_AS}")
  install(CODE "
    set(KORV_STAGED \"\$ENV{DESTDIR}${B_DESTINATION}\")
    set(KORV_SIGN_AS \"${_sign}\")
    set(KORV_CODESIGN \"${_korv_codesign}\")
    set(KORV_SIGNING_CERTIFICATE \"${KORV_SIGNING_CERTIFICATE}\")
    set(KORV_SIGNING_KEY \"${KORV_SIGNING_KEY}\")
    set(KORV_SIGNING_CHAIN \"${KORV_SIGNING_CHAIN}\")
    set(KORV_TEAM_IDENTIFIER \"${KORV_TEAM_IDENTIFIER}\")
    set(KORV_SHORT_VERSION \"${KORV_BUNDLE_SHORT_VERSION}\")
    set(KORV_VERSION \"${KORV_BUNDLE_VERSION}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/StripAndSign.cmake\")
  " COMPONENT ${B_COMPONENT})
  install(CODE "
    set(KORV_BUILT \"$<TARGET_FILE:${B_TARGET}>\")
    set(KORV_DEBUG_ROOT \"\$ENV{DESTDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/DebugSymbols.cmake\")
  " COMPONENT ${B_DEBUG_COMPONENT})
endfunction()

# Each package's /usr/share/doc: the copyright file, the changelog, the
# README with the administrator's quick start and the guides it points to
# (docs/OPERATIONS.md, docs/SECURITY.md), compressed as Debian wants them
# (gzip -9n: no name or time stamp, so the same text gives the same bytes).
# The packages' version: the program's, and a Debian revision raised when
# the packaging changes while the program's version stays (back to 1 with
# each new program version; 1.0.0 was packaged without one).
set(KORV_DEBIAN_REVISION 2)
set(KORV_PACKAGE_VERSION "${PROJECT_VERSION}-${KORV_DEBIAN_REVISION}")
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _korv_changelog_head LIMIT_COUNT 1)
if(NOT _korv_changelog_head MATCHES "\\(${KORV_PACKAGE_VERSION}\\)")
  message(FATAL_ERROR "packaging/changelog's latest entry is not version ${KORV_PACKAGE_VERSION}: "
    "add an entry for it")
endif()
find_program(KORV_GZIP gzip REQUIRED)
# A version with a Debian revision names it changelog.Debian.gz.
set(_korv_changelog_gz ${KORV_PACKAGING_DIR}/changelog.Debian.gz)
set(_korv_readme_gz ${KORV_PACKAGING_DIR}/README.gz ${KORV_PACKAGING_DIR}/OPERATIONS.gz
  ${KORV_PACKAGING_DIR}/SECURITY.gz)
foreach(_pair packaging/changelog:${_korv_changelog_gz} README.md:${KORV_PACKAGING_DIR}/README.gz
    docs/OPERATIONS.md:${KORV_PACKAGING_DIR}/OPERATIONS.gz
    docs/SECURITY.md:${KORV_PACKAGING_DIR}/SECURITY.gz)
  string(REPLACE ":" ";" _pair "${_pair}")
  list(GET _pair 0 _src)
  list(GET _pair 1 _dst)
  execute_process(COMMAND ${KORV_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${_src}
    OUTPUT_FILE ${_dst} RESULT_VARIABLE _korv_gz)
  if(NOT _korv_gz EQUAL 0)
    message(FATAL_ERROR "gzip of ${_src} failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${_src})
endforeach()
function(korv_install_docs component package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_korv_changelog_gz} ${_korv_readme_gz}
    DESTINATION /usr/share/doc/${package}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT ${component})
  # lintian's overrides, each with its reason (the /opt locations).
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/lintian/${package})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/${package}
      DESTINATION /usr/share/lintian/overrides
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT ${component})
  endif()
endfunction()

set(_korv_host_package korvane-rum-native-host)
set(_korv_service_package korvane-lumo-service)

# ---- host
get_filename_component(_korv_host_dir "${KORV_HOST_INSTALL_PATH}" DIRECTORY)
korv_install_binary(TARGET KLumoApplication DESTINATION ${KORV_HOST_INSTALL_PATH}
  COMPONENT host DEBUG_COMPONENT hostdbg SIGN_AS ${KORV_BUNDLE_IDENTIFIER})
if(TARGET korv-codesign)
  korv_install_binary(TARGET korv-codesign DESTINATION ${_korv_host_dir}/korv-codesign
    COMPONENT host DEBUG_COMPONENT hostdbg)
endif()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/register-host
  ${PROJECT_SOURCE_DIR}/tools/korv-resign-browsers
  DESTINATION ${_korv_host_dir} COMPONENT host)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/browser-signing.conf.example
  DESTINATION /usr/share/doc/${_korv_host_package}/examples
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT host)
korv_install_docs(host ${_korv_host_package})
korv_install_docs(hostdbg ${_korv_host_package}-dbgsym)
# The extensions allowed machine-wide are the administrator's configuration
# (a conffile that names none until edited); postinst writes the manifests
# from it.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/extensions.conf DESTINATION /etc/korvane
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT host)
file(WRITE ${KORV_PACKAGING_DIR}/host/conffiles "/etc/korvane/extensions.conf\n")
set(KORV_HOST_DIR ${_korv_host_dir})
# Each package's scripts name the other: whichever is purged last removes
# the group both use.
set(KORV_HOST_PACKAGE ${_korv_host_package})
set(KORV_SERVICE_PACKAGE ${_korv_service_package})
# Version 1.0.0 shipped the three system-wide manifests as conffiles; the
# maintainer scripts remove them on an upgrade from it
# (dpkg-maintscript-helper rm_conffile, up to the version that dropped them),
# and the folders that held them while empty and no package's, children
# before parents.
set(KORV_OLD_MANIFESTS
  "/etc/opt/chrome/native-messaging-hosts/${KORV_BUNDLE_IDENTIFIER}.json /etc/chromium/native-messaging-hosts/${KORV_BUNDLE_IDENTIFIER}.json /etc/opt/edge/native-messaging-hosts/${KORV_BUNDLE_IDENTIFIER}.json")
set(KORV_OLD_MANIFESTS_LAST_VERSION "1.0.0-2~")
set(KORV_OLD_MANIFEST_FOLDERS
  "/etc/opt/chrome/native-messaging-hosts /etc/chromium/native-messaging-hosts /etc/opt/edge/native-messaging-hosts /etc/opt/chrome /etc/opt/edge /etc/chromium /etc/opt")
foreach(_script preinst postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian-host/${_script}.in
    ${KORV_PACKAGING_DIR}/host/${_script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian-host/triggers
  ${KORV_PACKAGING_DIR}/host/triggers COPYONLY)

# ---- service
set(_korv_components host hostdbg)
if(TARGET LUMOServiceController)
  list(APPEND _korv_components service servicedbg)
  korv_install_binary(TARGET LUMOServiceController DESTINATION ${KORV_SERVICE_PATH}
    COMPONENT service DEBUG_COMPONENT servicedbg SIGN_AS com.korvane.LUMOServiceController)
  korv_install_docs(service ${_korv_service_package})
  korv_install_docs(servicedbg ${_korv_service_package}-dbgsym)
  # The unit names build settings (@KORV_SERVICE_PATH@ ...).
  configure_file(${PROJECT_SOURCE_DIR}/packaging/LUMOServiceController.service.in
    ${KORV_PACKAGING_DIR}/LUMOServiceController.service @ONLY)
  install(FILES ${KORV_PACKAGING_DIR}/LUMOServiceController.service
    DESTINATION ${KORV_SYSTEMD_UNIT_DIR} COMPONENT service)
  # The unit's options and the policy they name: configuration files.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/LUMOServiceController.default
    DESTINATION /etc/default RENAME LUMOServiceController
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT service)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lumo-policy.json DESTINATION /etc/korvane
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT service)
  file(WRITE ${KORV_PACKAGING_DIR}/service/conffiles
    "/etc/default/LUMOServiceController\n/etc/korvane/lumo-policy.json\n")
  foreach(_script postinst postrm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian-service/${_script}.in
      ${KORV_PACKAGING_DIR}/service/${_script} @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${KORV_PACKAGING_DIR}/service/conffiles
    ${KORV_PACKAGING_DIR}/service/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian-service/prerm
    ${KORV_PACKAGING_DIR}/service/postrm)
endif()

set(_korv_cpack_config ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
if(KORV_SIGNING_CERTIFICATE STREQUAL "")
  set(_korv_signed false)
else()
  set(_korv_signed true)
endif()

# ---- what the packages hold, for tests/ship to check the built packages
set(_korv_layout "{}")
foreach(_k host_path:KORV_HOST_INSTALL_PATH service_path:KORV_SERVICE_PATH
    bundle_id:KORV_BUNDLE_IDENTIFIER unit_dir:KORV_SYSTEMD_UNIT_DIR version:KORV_PACKAGE_VERSION
    cpack_config:_korv_cpack_config host_package:_korv_host_package
    service_package:_korv_service_package)
  string(REPLACE ":" ";" _kv "${_k}")
  list(GET _kv 0 _key)
  list(GET _kv 1 _var)
  string(JSON _korv_layout SET "${_korv_layout}" ${_key} "\"${${_var}}\"")
endforeach()
foreach(_listvar components:_korv_components)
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
string(JSON _korv_layout SET "${_korv_layout}" signed ${_korv_signed})
string(JSON _korv_layout SET "${_korv_layout}" team_id "\"${KORV_TEAM_IDENTIFIER}\"")
file(WRITE ${KORV_PACKAGING_DIR}/layout.json "${_korv_layout}\n")

# ---- Debian packages
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane-rum)
set(CPACK_PACKAGE_VENDOR Korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KORV_DEBIAN_REVISION})
set(CPACK_PACKAGE_CONTACT "${KORV_PACKAGE_CONTACT}")
set(CPACK_COMPONENTS_ALL ${_korv_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies (POCO, OpenSSL, ...) from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Sets CMAKE_INSTALL_DO_STRIP for the install rules above, which strip and
# sign themselves (CPack's own stripping would come after the signature).
set(CPACK_STRIP_FILES ON)
# Summary line, then the extended description: CPack indents each further
# line by one space itself.
set(CPACK_DEBIAN_HOST_PACKAGE_NAME ${_korv_host_package})
set(CPACK_DEBIAN_HOST_DESCRIPTION
  "Korvane RUM native-messaging host\nThe KLumoApplication host that the Korvane RUM browser extension starts in\nGoogle Chrome, Chromium and Microsoft Edge; register-host, which writes the\nbrowsers' manifests for the extensions in /etc/korvane/extensions.conf; the\nsigning command korv-codesign; and korv-resign-browsers, which signs the\nbrowsers again after each of their updates.")
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA ${KORV_PACKAGING_DIR}/host/conffiles
  ${KORV_PACKAGING_DIR}/host/preinst ${KORV_PACKAGING_DIR}/host/postinst ${KORV_PACKAGING_DIR}/host/prerm
  ${KORV_PACKAGING_DIR}/host/postrm ${KORV_PACKAGING_DIR}/host/triggers)
# register-host and korv-resign-browsers are Python programs; postinst
# makes the host's group with addgroup.
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "python3, adduser")
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS ${_korv_service_package})
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME ${_korv_service_package})
# The service admits the host group, which its postinst makes with addgroup
# when the host package has not made it yet.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
  "Korvane LUMO monitoring service\nLUMOServiceController, the reference monitoring service that answers the\nRUM native-messaging host, with its systemd unit.")
# Debug symbols, as debhelper's -dbgsym packages carry them.
foreach(_c HOST SERVICE)
  string(TOLOWER ${_c} _lc)
  set(_pkg ${_korv_${_lc}_package})
  set(CPACK_DEBIAN_${_c}DBG_PACKAGE_NAME ${_pkg}-dbgsym)
  set(CPACK_DEBIAN_${_c}DBG_PACKAGE_SECTION debug)
  set(CPACK_DEBIAN_${_c}DBG_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_${_c}DBG_PACKAGE_DEPENDS "${_pkg} (= ${KORV_PACKAGE_VERSION})")
  set(CPACK_DEBIAN_${_c}DBG_DESCRIPTION "debug symbols for ${_pkg}")
endforeach()
set(CPACK_COMPONENT_HOST_DESCRIPTION "Korvane RUM native-messaging host")
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "Korvane LUMO monitoring service")
include(CPack)
