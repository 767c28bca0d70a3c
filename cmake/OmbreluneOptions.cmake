# Compiler settings shared by every target of the project.

option(OMBRELUNE_WERROR "Treat warnings as errors" ON)
set(OMBRELUNE_SANITIZE "" CACHE STRING "Sanitizers to build with (e.g. address,undefined or thread)")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(ombrelune_warnings INTERFACE)
target_compile_options(ombrelune_warnings INTERFACE -Wall -Wextra)
if(OMBRELUNE_WERROR)
    target_compile_options(ombrelune_warnings INTERFACE -Werror)
endif()

if(OMBRELUNE_SANITIZE)
    add_compile_options(-fsanitize=${OMBRELUNE_SANITIZE} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${OMBRELUNE_SANITIZE})
    if(OMBRELUNE_SANITIZE MATCHES "undefined")
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
endif()

option(OMBRELUNE_BUILD_FUZZERS "Build the libFuzzer targets in fuzz/ (clang only)" OFF)
if(OMBRELUNE_BUILD_FUZZERS)
    # Every library gets the fuzzer's coverage feedback; only the fuzz targets link its driver.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(WIN32)
    enable_language(RC)
    # Windows 10 API level, the Unicode (W) entry points, and no min/max macros from windows.h.
    add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                            NOMINMAX)
    # std::stop_callback's destructor waits on a semaphore for its callback when a stop request
    # is running it on another thread. Without futexes, GCC 12's library builds that semaphore
    # on a mutex and condition variable that can lose the wake-up (the waiter checks the value
    # before taking the lock, the notifier signals without it), and the destructor never
    # returns: nor then does the jthread, the condition_variable_any wait for a stop token or
    # the HTTP transfer that owned the callback (transfers and patch runs that hung now and then
    # under Wine). The library's POSIX semaphore form (winpthreads' sem_t) has no such gap. It
    # changes the semaphore's layout, so every file of the build takes it (GoogleTest too:
    # it is built here, after this).
    add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
endif()
