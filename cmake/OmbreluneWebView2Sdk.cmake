# The web view SDK for the Windows desktop program: the pinned package (tools/webview2-sdk),
# restored with the .NET SDK into the build tree on first configure, or taken from
# OMBRELUNE_WEBVIEW2_PACKAGE (the package folder that holds build/native). Nothing else in the
# build depends on it: without it the web view half of the Windows port and its tests are left
# out, and the configure step says so.
#
# Defines, when found: the interface target ombrelune_webview2_sdk (the SDK's include folder and
# a case shim for one header) and OMBRELUNE_WEBVIEW2_LOADER (WebView2Loader.dll, x64).

set(OMBRELUNE_WEBVIEW2_PACKAGE "" CACHE PATH
    "Folder of the restored Microsoft.Web.WebView2 package (empty: restore it with dotnet)")
set(OMBRELUNE_WEBVIEW2_FOUND FALSE)

if(NOT OMBRELUNE_WEBVIEW2_PACKAGE)
    execute_process(
        COMMAND ${PROJECT_SOURCE_DIR}/tools/webview2-sdk/restore ${CMAKE_BINARY_DIR}/webview2-sdk
        RESULT_VARIABLE restore_result OUTPUT_VARIABLE restore_output
        ERROR_VARIABLE restore_error)
    if(restore_result EQUAL 0 AND restore_output MATCHES "WebView2.h: ([^\n]*)/build/native/")
        set(OMBRELUNE_WEBVIEW2_PACKAGE ${CMAKE_MATCH_1} CACHE PATH
            "Folder of the restored Microsoft.Web.WebView2 package" FORCE)
    else()
        string(STRIP "${restore_error}" restore_error)
        message(STATUS "WebView2 SDK not available (${restore_error}): the Windows desktop "
                       "program and its web view tests are not built")
        return()
    endif()
endif()

set(include_dir ${OMBRELUNE_WEBVIEW2_PACKAGE}/build/native/include)
set(OMBRELUNE_WEBVIEW2_LOADER ${OMBRELUNE_WEBVIEW2_PACKAGE}/build/native/x64/WebView2Loader.dll)
if(NOT EXISTS ${include_dir}/WebView2.h OR NOT EXISTS ${OMBRELUNE_WEBVIEW2_LOADER})
    message(STATUS "WebView2 SDK incomplete at ${OMBRELUNE_WEBVIEW2_PACKAGE}: the Windows "
                   "desktop program and its web view tests are not built")
    return()
endif()
set(OMBRELUNE_WEBVIEW2_FOUND TRUE)
message(STATUS "WebView2 SDK: ${OMBRELUNE_WEBVIEW2_PACKAGE}")

# The SDK includes "EventToken.h"; MinGW-w64 ships it in lower case.
set(shim_dir ${CMAKE_BINARY_DIR}/webview2-shim)
file(WRITE ${shim_dir}/EventToken.h.new "#pragma once\n#include <eventtoken.h>\n")
configure_file(${shim_dir}/EventToken.h.new ${shim_dir}/EventToken.h COPYONLY)

# The runtime version this SDK was made for, which the loader checks the installed runtime
# against (its options header needs a library MinGW lacks, so it is read here, not included).
file(STRINGS ${include_dir}/WebView2EnvironmentOptions.h target_version_line
     REGEX "#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION L\"[0-9.]+\"")
if(NOT target_version_line MATCHES "L\"([0-9.]+)\"")
    message(FATAL_ERROR "No target runtime version in ${include_dir}/WebView2EnvironmentOptions.h")
endif()

add_library(ombrelune_webview2_sdk INTERFACE)
target_include_directories(ombrelune_webview2_sdk SYSTEM INTERFACE ${include_dir} ${shim_dir})
target_compile_definitions(ombrelune_webview2_sdk INTERFACE
    OMBRELUNE_WEBVIEW2_TARGET_VERSION=L"${CMAKE_MATCH_1}")
target_link_libraries(ombrelune_webview2_sdk INTERFACE ole32 uuid)
