# Debian's hardening flags for the product's code (the host, the service,
# the signing command and the libraries they link), as dpkg-buildflags gives
# them to every package built on this system: _FORTIFY_SOURCE, the stack
# protector, format-string errors, and a read-only relocation table bound at
# start-up (relro, now). The packages are built from this tree with CPack, so
# the flags go into the build itself rather than into a debian/rules.
#
# Only the hardening flags are taken: dpkg-buildflags also names -g, -O2 and
# a -ffile-prefix-map of the current folder, which the build type and the
# ccache set-up decide here. Sanitizer and fuzz builds are not shipped and
# leave the flags out (_FORTIFY_SOURCE and the sanitizers' interceptors get
# in each other's way).
option(KORV_HARDENING "Compile and link the product with dpkg-buildflags' hardening flags" ON)

add_library(korv_hardening INTERFACE)
if(KORV_HARDENING AND KORV_SANITIZE STREQUAL "" AND NOT KORV_BUILD_FUZZ)
  find_program(KORV_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT KORV_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) is missing: the packaged "
      "build takes its hardening flags from it (or configure with -DKORV_HARDENING=OFF)")
  endif()
  function(_korv_buildflags kind out)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
        ${KORV_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(_flags UNIX_COMMAND "${_flags}")
    list(FILTER _flags EXCLUDE REGEX "^-g|^-O|^-f(file|debug|macro)-prefix-map=")
    set(${out} ${_flags} PARENT_SCOPE)
  endfunction()
  _korv_buildflags(CPPFLAGS _korv_cppflags)
  _korv_buildflags(CXXFLAGS _korv_cxxflags)
  _korv_buildflags(LDFLAGS _korv_ldflags)
  target_compile_options(korv_hardening INTERFACE ${_korv_cppflags} ${_korv_cxxflags})
  target_link_options(korv_hardening INTERFACE ${_korv_ldflags})
  message(STATUS "Hardening (dpkg-buildflags): ${_korv_cppflags} ${_korv_cxxflags} ${_korv_ldflags}")
endif()
target_link_libraries(korv_product_warnings INTERFACE korv_hardening)
