# The outside libraries of the windows preset: static MinGW-w64 builds that scripts/windows-deps
# makes from Debian's source packages into a prefix outside the build tree. They are given the
# names the Linux build's pkg-config search gives them (PkgConfig::LIBCURL and so on), so that
# src/*/CMakeLists.txt describe both systems. The targets are written out here rather than read
# from the prefix's .pc files: a static link needs each library's own dependencies in order, and
# not every one of these libraries installs a .pc file that says them.

set(OMBRELUNE_WINDOWS_DEPS "" CACHE PATH
    "Prefix of the Windows libraries that scripts/windows-deps built (it prints the path)")
if(NOT OMBRELUNE_WINDOWS_DEPS OR NOT EXISTS "${OMBRELUNE_WINDOWS_DEPS}/.complete")
    message(FATAL_ERROR
        "The windows preset needs the libraries that scripts/windows-deps builds:\n"
        "  cmake --preset windows -DOMBRELUNE_WINDOWS_DEPS=\"$(scripts/windows-deps)\"")
endif()

find_package(Threads REQUIRED)

# ombrelune_windows_library(NAME FILE [DEFINES ...] [LINK ...]): an imported static library
# from the prefix.
function(ombrelune_windows_library name file)
    cmake_parse_arguments(ARG "" "" "DEFINES;LINK" ${ARGN})
    set(location ${OMBRELUNE_WINDOWS_DEPS}/lib/${file})
    if(NOT EXISTS ${location})
        message(FATAL_ERROR "${location} is missing: run scripts/windows-deps again")
    endif()
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES
        IMPORTED_LOCATION ${location}
        INTERFACE_INCLUDE_DIRECTORIES ${OMBRELUNE_WINDOWS_DEPS}/include
        INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
        INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
endfunction()

# The packaged MinGW zlib (libz-mingw-w64-dev), under the compiler's own prefix.
find_library(OMBRELUNE_MINGW_ZLIB NAMES libz.a z REQUIRED)

ombrelune_windows_library(PkgConfig::LIBCRYPTO libcrypto.a LINK ws2_32 crypt32 bcrypt user32 advapi32)
ombrelune_windows_library(PkgConfig::LIBCURL libcurl.a DEFINES CURL_STATICLIB
    LINK ${OMBRELUNE_MINGW_ZLIB} ws2_32 crypt32 bcrypt secur32 iphlpapi advapi32)
ombrelune_windows_library(ombrelune_windows_unistring libunistring.a)
ombrelune_windows_library(PkgConfig::LIBIDN2 libidn2.a DEFINES IDN2_STATIC
    LINK ombrelune_windows_unistring)
ombrelune_windows_library(PkgConfig::LIBZIP libzip.a DEFINES ZIP_STATIC LINK ${OMBRELUNE_MINGW_ZLIB} bcrypt advapi32)
ombrelune_windows_library(PkgConfig::SIMDJSON libsimdjson.a)
set(LIBZIP_FOUND TRUE)

# tl::expected is one header. Copy it out of the build machine's /usr/include so that only it,
# and none of the Linux headers beside it, is on the cross compiler's include path.
find_file(OMBRELUNE_TL_EXPECTED_HEADER tl/expected.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          REQUIRED)
set(TL_EXPECTED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/third_party/include)
configure_file(${OMBRELUNE_TL_EXPECTED_HEADER} ${TL_EXPECTED_INCLUDE_DIR}/tl/expected.hpp COPYONLY)

if(OMBRELUNE_BUILD_TESTS)
    # GoogleTest from Debian's source package, built with the cross compiler.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    foreach(library gtest gtest_main gmock)
        if(NOT TARGET GTest::${library})
            add_library(GTest::${library} ALIAS ${library})
        endif()
    endforeach()

    # The test HTTPS server: cpp-httplib in its one-header form from the prefix (Debian's
    # /usr/include/httplib.h is only the declarations of a Linux library), over OpenSSL's libssl
    # from the prefix and Winsock.
    if(NOT EXISTS ${OMBRELUNE_WINDOWS_DEPS}/include/httplib.h)
        message(FATAL_ERROR "${OMBRELUNE_WINDOWS_DEPS}/include/httplib.h is missing: run "
                            "scripts/windows-deps again")
    endif()
    ombrelune_windows_library(PkgConfig::LIBSSL libssl.a LINK PkgConfig::LIBCRYPTO)
    add_library(PkgConfig::CPP_HTTPLIB INTERFACE IMPORTED GLOBAL)
    set_target_properties(PkgConfig::CPP_HTTPLIB PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES ${OMBRELUNE_WINDOWS_DEPS}/include
        INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_OPENSSL_SUPPORT
        INTERFACE_LINK_LIBRARIES "PkgConfig::LIBSSL;ws2_32")
endif()
