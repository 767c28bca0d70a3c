# Reads every #include of the sources below SOURCE_DIR (a tree shaped like src/) and fails when one
# goes against the layers, when a file lies in a folder that belongs to no layer, and when an
# outside library's header appears outside the files that adapt it. Each folder is one library
# target; a file may include its own folder's files and what the table below lets its layer
# include.
#
#   cmake -DSOURCE_DIR=<tree> -P check_layers.cmake

if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
    message(FATAL_ERROR "check_layers: SOURCE_DIR must name the source tree")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# The layer of a file or an included path, both relative to SOURCE_DIR. The headers of base that
# have no .cpp of their name are its header-only part, which needs none of base's compiled code.
function(layer_of path out)
    string(REGEX REPLACE "\\.h$" ".cpp" compiled_part "${path}")
    if(path MATCHES "^base/[^/]+\\.h$" AND NOT EXISTS "${SOURCE_DIR}/${compiled_part}")
        set(layer base:header-only)
    elseif(path MATCHES "^platform/[^/]+\\.h$")
        set(layer contract)
    elseif(path MATCHES "^platform/([^/]+)/")
        set(layer "port:${CMAKE_MATCH_1}")
    elseif(path MATCHES "^(base|crypto|tls|http|url|routes|carried_pages|game|update|lib|tools)/")
        set(layer ${CMAKE_MATCH_1})
    elseif(path MATCHES "^main\\.cpp$")
        set(layer tools)
    else()
        set(layer none)
    endif()
    set(${out} ${layer} PARENT_SCOPE)
endfunction()

# What each layer may include besides its own folder: a pattern over the included file's layer.
#   base, the outside-library adapters (crypto, tls, http, url) and the contract build on base;
#   routes (the game-site serving policy) and carried_pages need nothing compiled, so that they
#   could load into a web view's own processes as they are;
#   a port implements the contract over the adapters and the shared port parts, and never
#   includes the program's library, the patcher, the self-update, routes or carried pages. The
#   headless port, which runs on Windows too, starts processes with the Windows port's services.
#   tools/ and main.cpp are the wiring, and may include anything.
set(adapter "crypto|tls|http|url")
set(may_include
    base:header-only "^base:header-only$"
    base             "^base"
    crypto           "^base"
    tls              "^base"
    http             "^base"
    url              "^base"
    contract         "^base"
    routes           "^base:header-only$"
    carried_pages    "^$"
    game             "^(base.*|crypto|http)$"
    update           "^(base.*|crypto|http|url|contract)$"
    lib              "^(base.*|${adapter}|routes|carried_pages|game|update|contract)$"
    port:gtk         "^(base.*|${adapter}|contract|port:(posix|site_proxy|gtk_logic))$"
    port:headless    "^(base.*|${adapter}|contract|port:(posix|windows))$"
    port:*           "^(base.*|${adapter}|contract)$"
    tools            ".")

function(allowed from to out)
    set(ok FALSE)
    if(from STREQUAL to)
        set(ok TRUE)
    else()
        list(FIND may_include "${from}" at)
        if(at EQUAL -1 AND from MATCHES "^port:")
            list(FIND may_include "port:*" at)
        endif()
        if(at EQUAL -1)
            message(FATAL_ERROR "check_layers: no rule for the layer ${from}")
        endif()
        math(EXPR at "${at} + 1")
        list(GET may_include ${at} pattern)
        if(to MATCHES "${pattern}")
            set(ok TRUE)
        endif()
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
    if(from STREQUAL "none")
        string(APPEND faults "  ${source} lies in no layer: name its folder in check_layers.cmake\n")
        continue()
    endif()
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
