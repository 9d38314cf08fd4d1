# Identity and locations of the host and its service. These are build
# settings, never run-time ones, except where an environment variable is
# named: those exist for tests and demos, as D-Bus does for its system bus.

set(KORV_BUNDLE_IDENTIFIER "com.korvane.orq.rum.native.app" CACHE STRING "Bundle identifier of the host")
set(KORV_BUNDLE_SHORT_VERSION "${PROJECT_VERSION}" CACHE STRING "CFBundleShortVersionString")
set(KORV_BUNDLE_VERSION "${PROJECT_VERSION}.1" CACHE STRING "CFBundleVersion (build number)")

# The maker's team identifier: the organisational unit of the maker's
# code-signing certificates. Peers must be signed by this team.
set(KORV_TEAM_IDENTIFIER "KORV7X2Q9A" CACHE STRING "Team identifier of the maker's signatures")

# Where the monitoring service listens: one socket per service name inside
# this directory. KORV_SERVICE_SOCKET_DIR in the environment overrides it.
set(KORV_SERVICE_SOCKET_DIR "/run/korvane" CACHE PATH "Directory of the service sockets")

# Executable path of the monitoring service, watched by the host.
# KORV_SERVICE_PATH in the environment overrides it.
set(KORV_SERVICE_PATH "/opt/korvane/LUMO/LUMOServiceController" CACHE FILEPATH "Path of the monitoring service executable")

# Where the service keeps its pid file (LUMOServiceController.pid), which
# hosts read to watch it: the socket directory unless
# KORV_SERVICE_RUNTIME_DIR in the environment names another.

# The trust anchors that code-signing chains must end in: a PEM file of root
# certificates the package ships (for example
# /opt/korvane/share/trust-anchors.pem). Empty: the system trust store, where
# SSL_CERT_FILE and SSL_CERT_DIR apply as for any OpenSSL program. A pinned
# file ignores both.
set(KORV_TRUST_ANCHORS_FILE "" CACHE FILEPATH "PEM file of the pinned trust anchors (empty: system store)")

set(KORV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in ${KORV_GENERATED_DIR}/korv/BuildSettings.h @ONLY)

add_library(korv_build_settings INTERFACE)
target_include_directories(korv_build_settings INTERFACE ${KORV_GENERATED_DIR})

# Warnings for our own code (tests, benchmarks and fuzzers included).
add_library(korv_warnings INTERFACE)
target_compile_options(korv_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)
# With clang (the fuzz and threadsafety presets) the locking the headers
# state is checked as the code compiles: a field marked KORV_GUARDED_BY
# touched without its lock, or a function marked KORV_REQUIRES called
# without it, fails the build (platform/foundation/ThreadAnnotations.h).
# GCC has no such analysis; the marks expand to nothing there.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(korv_warnings INTERFACE -Wthread-safety -Werror=thread-safety)
endif()

# The product's code (the host, the service, the tools) is held to more:
# pedantic C++, no shadowed names, no silently narrowing conversions. CI's
# default stage builds it with warnings as errors (scripts/test).
option(KORV_WARNINGS_AS_ERRORS "Fail the build on a warning in the product's code" OFF)
add_library(korv_product_warnings INTERFACE)
target_link_libraries(korv_product_warnings INTERFACE korv_warnings)
target_compile_options(korv_product_warnings INTERFACE -Wpedantic -Wshadow -Wconversion)
if(KORV_WARNINGS_AS_ERRORS)
  target_compile_options(korv_product_warnings INTERFACE -Werror)
endif()
