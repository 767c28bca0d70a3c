# The windows preset: the Windows services (src/platform/windows) and every part of the program
# that needs no third-party library, cross-built with MinGW-w64 and tested under Wine.
#
# libcurl, OpenSSL, simdjson, libidn2 and libzip have no MinGW packages in Debian, so the parts
# that use them are left out, and so are their tests. The portable sources are listed here by
# hand rather than taken from src/*/CMakeLists.txt: a new module joins this build when it is
# added below, and one that starts using a third-party library must leave it.

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
    message(FATAL_ERROR "OMBRELUNE_WINDOWS_SERVICES_ONLY needs the MinGW-w64 toolchain "
                        "(cmake --preset windows)")
endif()

find_package(Threads REQUIRED)

# Windows 10 API level, the Unicode (W) entry points, and no min/max macros from windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                        NOMINMAX)

# tl::expected is one header. Copy it out of the build machine's /usr/include so that only it,
# and none of the Linux headers beside it, is on the cross compiler's include path.
find_file(OMBRELUNE_TL_EXPECTED_HEADER tl/expected.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          REQUIRED)
set(TL_EXPECTED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/third_party/include)
configure_file(${OMBRELUNE_TL_EXPECTED_HEADER} ${TL_EXPECTED_INCLUDE_DIR}/tl/expected.hpp COPYONLY)

set(OMBRELUNE_SRC ${PROJECT_SOURCE_DIR}/src)
set(OMBRELUNE_TESTS ${PROJECT_SOURCE_DIR}/tests)

# The base layer links no outside library: its own description serves both systems.
add_subdirectory(${OMBRELUNE_SRC}/base ${CMAKE_BINARY_DIR}/src/base)

add_library(ombrelune_game STATIC
    ${OMBRELUNE_SRC}/game/manifest_storage.cpp
    ${OMBRELUNE_SRC}/game/patch_status.cpp
    ${OMBRELUNE_SRC}/game/served_map.cpp
)
target_link_libraries(ombrelune_game PUBLIC ombrelune_base PRIVATE ombrelune_warnings)

# From the shell's own logic only what stands alone: most of src/lib reaches the patcher and
# with it libcurl.
add_library(ombrelune_update_portable STATIC
    ${OMBRELUNE_SRC}/lib/update/release_feed.cpp
    ${OMBRELUNE_SRC}/lib/update/semantic_version.cpp
)
target_link_libraries(ombrelune_update_portable PUBLIC ombrelune_base PRIVATE ombrelune_warnings)

add_subdirectory(${OMBRELUNE_SRC}/platform ${CMAKE_BINARY_DIR}/src/platform)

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

    include(GoogleTest)
    enable_testing()

    # One test program per folder, run under Wine (CMAKE_CROSSCOMPILING_EMULATOR, see
    # cmake/wine-run). Tests are listed when CTest starts, by running the program under Wine,
    # which can take a while on a cold prefix.
    function(ombrelune_windows_test_suite name)
        cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
        add_executable(${name} ${ARG_SOURCES})
        target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main
                                              GTest::gmock ombrelune_warnings)
        target_compile_definitions(${name} PRIVATE
            OMBRELUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
            OMBRELUNE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                             PROPERTIES TIMEOUT 240)
    endfunction()

    # The portable suites, as they are.
    ombrelune_windows_test_suite(portable_tests
        SOURCES
            ${OMBRELUNE_TESTS}/base/json_test.cpp
            ${OMBRELUNE_TESTS}/base/result_test.cpp
            ${OMBRELUNE_TESTS}/game/patch_store_test.cpp
            ${OMBRELUNE_TESTS}/lib/update/release_feed_test.cpp
            ${OMBRELUNE_TESTS}/lib/update/semantic_version_test.cpp
        LIBS ombrelune_game ombrelune_update_portable)

    add_subdirectory(${OMBRELUNE_TESTS}/windows ${CMAKE_BINARY_DIR}/tests/windows)
endif()
