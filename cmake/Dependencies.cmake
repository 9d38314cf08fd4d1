# Every dependency is a Debian package, found here and never vendored
# (scripts/deps installs them).
find_package(Threads REQUIRED)
find_package(Poco REQUIRED COMPONENTS Foundation JSON Zip)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# The service sends recorded events to the system journal (sd_journal_sendv).
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

if(KORV_BUILD_TESTS OR NOT DEFINED KORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KORV_BUILD_BENCH OR NOT DEFINED KORV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  find_package(spdlog QUIET)
endif()
