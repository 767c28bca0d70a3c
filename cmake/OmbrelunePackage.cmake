# The Linux package: `cmake --build --preset default --target package` makes
# ombrelune_<version>_<arch>.deb with CPack. It installs, under /usr:
#   games/ombrelune                                    the program (Debian's place for games)
#   share/applications/com.ombrelune.desktop.desktop   the desktop entry (category Game)
#   share/icons/hicolor/<size>/apps/...                the icon, 16 to 512 px and scalable
#   share/metainfo/com.ombrelune.desktop.metainfo.xml  AppStream metadata
#   share/man/man6/ombrelune.6.gz                     the manual page
#   share/doc/ombrelune/{copyright,changelog.gz}
# Dependencies come from what the binaries link (dpkg-shlibdeps).
#
# The demo build goes into a package of its own, ombrelune-demo, which only the package test
# makes (cpack --config CPackDemoConfig.cmake): it is the same program with the local demo site
# and its certificate compiled in, for running an installed copy against the demo site.

include(GNUInstallDirs)
set(package_dir ${PROJECT_SOURCE_DIR}/packaging/linux)
set(app_id com.ombrelune.desktop)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS ombrelune RUNTIME DESTINATION games COMPONENT program)
install(FILES ${package_dir}/${app_id}.desktop DESTINATION share/applications COMPONENT program)
foreach(size 16 22 24 32 48 64 128 256 512)
    install(FILES ${package_dir}/icons/${size}.png
            DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${app_id}.png
            COMPONENT program)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/shell/mark.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME ${app_id}.svg COMPONENT program)
configure_file(${package_dir}/${app_id}.metainfo.xml ${PROJECT_BINARY_DIR}/packaging/${app_id}.metainfo.xml
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${app_id}.metainfo.xml DESTINATION share/metainfo
        COMPONENT program)

# The manual page, compressed like the changelog below.
configure_file(${package_dir}/ombrelune.6 ${PROJECT_BINARY_DIR}/packaging/man/ombrelune.6 @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/man/ombrelune.6
                RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "cannot compress the manual page")
endif()
install(FILES ${PROJECT_BINARY_DIR}/packaging/man/ombrelune.6.gz DESTINATION share/man/man6
        COMPONENT program)

# The Debian changelog, compressed without a name or time stamp so that it is the same every time.
foreach(package ombrelune ombrelune-demo)
    set(doc ${PROJECT_BINARY_DIR}/packaging/doc/${package})
    configure_file(${package_dir}/changelog ${doc}/changelog @ONLY)
    execute_process(COMMAND gzip -9nf ${doc}/changelog RESULT_VARIABLE gzip_result)
    if(NOT gzip_result EQUAL 0)
        message(FATAL_ERROR "cannot compress ${doc}/changelog")
    endif()
    if(package STREQUAL "ombrelune")
        set(component COMPONENT program)
    else()
        set(component COMPONENT demo EXCLUDE_FROM_ALL)
    endif()
    install(FILES ${package_dir}/copyright ${doc}/changelog.gz DESTINATION share/doc/${package}
            ${component})
endforeach()
install(TARGETS ombrelune_demo RUNTIME DESTINATION games COMPONENT demo EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ombrelune)
set(CPACK_PACKAGE_VENDOR "Ombrelune")
set(CPACK_PACKAGE_CONTACT "Ombrelune <suporte@ombrelune.com.br>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ombrelune.com.br/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ombrelune)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION
    "desktop program of the online game Ombrelune
One window that opens the game's launcher page, keeps a verified copy of the
game's files on the computer so that the game loads them from disk, and
updates itself from signed releases.")
set(CPACK_DEBIAN_DEMO_PACKAGE_NAME ombrelune-demo)
set(CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS "ombrelune (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEMO_DESCRIPTION
    "Ombrelune desktop program built for the local demo site
The same program with the local demo game site and its certificate compiled
in, for trying an installed copy against the demo site.")
include(CPack)

# The demo package's configuration: CPack's own, with the demo component instead.
file(WRITE ${PROJECT_BINARY_DIR}/CPackDemoConfig.cmake
     "include(\"${PROJECT_BINARY_DIR}/CPackConfig.cmake\")\nset(CPACK_COMPONENTS_ALL demo)\n")
