# Reads every #include of the sources below SOURCE_DIR (a tree shaped like src/) and fails when one
# goes against the layers:
#   base      includes only base
#   game      includes base and game
#   lib       includes base, game, lib, the port contract and the game-site routes; never a port
#   contract  (platform/platform.h and the other headers directly in platform/) includes only
#             base and itself
#   routes    (lib/local_routes.*: the game-site serving policy of the local file server) includes
#             only base
#   a port    (platform/<name>/) includes base, the contract, the routes, its own folder and the
#             shared POSIX code (platform/posix/); never lib or game. The headless port, which
#             runs on Windows too, may include the Windows port's system services there.
#   tools/, main.cpp: the wiring, may include anything
# and when an outside library's header appears outside the files that adapt it.
#
#   cmake -DSOURCE_DIR=<tree> -P check_layers.cmake

if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
    message(FATAL_ERROR "check_layers: SOURCE_DIR must name the source tree")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# The layer of a file or an included path, both relative to SOURCE_DIR.
function(layer_of path out)
    if(path MATCHES "^platform/[^/]+\\.h$")
        set(layer contract)
    elseif(path MATCHES "^routes/")
        set(layer routes)
    elseif(path MATCHES "^platform/([^/]+)/")
        set(layer "port:${CMAKE_MATCH_1}")
    elseif(path MATCHES "^(base|crypto|tls|http|url|game|update|carried_pages|lib|tools)/")
        set(layer ${CMAKE_MATCH_1})
    elseif(path MATCHES "^main\\.cpp$")
        set(layer tools)
    else()
        set(layer other)
    endif()
    set(${out} ${layer} PARENT_SCOPE)
endfunction()

function(allowed from to out)
    set(ok FALSE)
    if(from STREQUAL "tools" OR from STREQUAL "other" OR from STREQUAL to)
        set(ok TRUE)
    elseif(to MATCHES "^(base|crypto|tls|http|url)$")
        set(ok TRUE)
    elseif(from STREQUAL "lib" AND to MATCHES "^(game|update|carried_pages|contract|routes)$")
        set(ok TRUE)
    elseif(from STREQUAL "update" AND to STREQUAL "contract")
        set(ok TRUE)
    elseif(from MATCHES "^port:" AND to MATCHES "^(contract|routes|port:posix|port:site_proxy)$")
        set(ok TRUE)
    elseif(from STREQUAL "port:gtk" AND to STREQUAL "port:gtk_logic")
        set(ok TRUE)
    elseif(from STREQUAL "port:headless" AND to STREQUAL "port:windows")
        set(ok TRUE)
    endif()
    set(${out} ${ok} PARENT_SCOPE)
endfunction()

# Outside libraries and the only files that may include their headers.
set(adapters
    "^curl/"                           "^http/http_(client|forward)\\.cpp$"
    "^openssl/"                        "^(crypto/(sha256|signature)|tls/tls_server)\\.cpp$"
    "^idn2\\.h$"                       "^url/url_idna\\.cpp$"
    "^simdjson\\.h$"                   "^game/manifest\\.cpp$"
    "^zip\\.h$"                        "^update/installer_format\\.cpp$"
    "^(gtk|gdk|glib|gio|webkit2|libsoup|jsc)[/-]" "^platform/gtk/"
    "^(windows|shlobj|shellapi|commctrl|knownfolders|sddl|aclapi|winternl)\\.h$"
                                       "^(base/[a-z0-9_]*_windows\\.cpp|platform/windows/)"
    "^(webview2|webview2environmentoptions)\\.h$|^wrl/" "^platform/windows/webview2/")

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp"
     "${SOURCE_DIR}/*.in")
list(SORT sources)
set(faults "")
foreach(source IN LISTS sources)
    layer_of("${source}" from)
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
        if(line MATCHES "include[ \t]*\"([^\"]+)\"")
            set(included "${CMAKE_MATCH_1}")
            if(NOT included MATCHES "/")
                continue()  # a file of the same folder
            endif()
            layer_of("${included}" to)
            allowed(${from} ${to} ok)
            if(NOT ok)
                string(APPEND faults "  ${source} (${from}) includes \"${included}\" (${to})\n")
            endif()
        elseif(line MATCHES "include[ \t]*<([^>]+)>")
            string(TOLOWER "${CMAKE_MATCH_1}" included)
            list(LENGTH adapters count)
            math(EXPR last "${count} - 1")
            foreach(i RANGE 0 ${last} 2)
                math(EXPR j "${i} + 1")
                list(GET adapters ${i} header)
                list(GET adapters ${j} owners)
                if(included MATCHES "${header}" AND NOT source MATCHES "${owners}")
                    string(APPEND faults
                           "  ${source} includes <${included}>, which only ${owners} may\n")
                endif()
            endforeach()
        endif()
    endforeach()
endforeach()

list(LENGTH sources checked)
if(faults)
    message(FATAL_ERROR "includes against the layers:\n${faults}")
endif()
message(STATUS "check_layers: ${checked} files keep to the layers")
