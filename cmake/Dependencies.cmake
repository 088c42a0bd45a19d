# Every outside library comes from Debian's packages (scripts/bootstrap.sh installs them).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
# Debian builds cpp-httplib as a library with OpenSSL, zlib and brotli; its .pc file sets the matching defines.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(QUORVANE_BENCH)
  find_package(benchmark REQUIRED)
endif()
# The date library is header-only; its CMake package also pulls in the tz database, which we do not need.
find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)
add_library(quorvane_date INTERFACE)
target_include_directories(quorvane_date SYSTEM INTERFACE ${DATE_INCLUDE_DIR})
