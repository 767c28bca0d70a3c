# Third-party libraries, all from Debian packages (scripts/setup installs them); for Windows,
# built from Debian's source packages by scripts/windows-deps. Each is wrapped by exactly one
# adapter .cpp; no other file includes its headers.

if(WIN32)
    include(OmbreluneWindowsDependencies)
    return()
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(LIBIDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(LIBZIP IMPORTED_TARGET libzip)

find_path(TL_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)

if(OMBRELUNE_BUILD_TESTS)
    find_package(GTest REQUIRED)
    find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
endif()
# TLS for the tests' HTTPS server and for the desktop port's loopback proxy.
pkg_check_modules(LIBSSL IMPORTED_TARGET libssl)
if(OMBRELUNE_BUILD_TESTS AND NOT TARGET PkgConfig::LIBSSL)
    message(FATAL_ERROR "the tests need libssl")
endif()

if(OMBRELUNE_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
endif()

# The Linux desktop port is built only where WebKitGTK 4.1 is installed.
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
