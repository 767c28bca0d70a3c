# The Windows installer, Ombrelune_<version>_x64-setup.exe in the build tree, made from the
# program and its loader with NSIS (packaging/windows/). Part of every windows build.
#
# Signing: OMBRELUNE_SIGNING_PKCS12 names the certificate (a PKCS#12 file) that signs the
# program, the uninstaller and the setup file with Authenticode (osslsigncode); its password is
# read from the environment variable OMBRELUNE_SIGNING_PASSWORD when the installer is built.
# Without a certificate nothing is signed.

find_program(OMBRELUNE_MAKENSIS makensis)
if(NOT OMBRELUNE_MAKENSIS)
    message(STATUS "No makensis (Debian's nsis package): the Windows installer is not built")
    return()
endif()

set(OMBRELUNE_SIGNING_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file of the Authenticode certificate (password: OMBRELUNE_SIGNING_PASSWORD at build time)")
set(signing_certificate "")
if(OMBRELUNE_SIGNING_PKCS12)
    find_program(OMBRELUNE_OSSLSIGNCODE osslsigncode REQUIRED)
    if(NOT EXISTS "${OMBRELUNE_SIGNING_PKCS12}")
        message(FATAL_ERROR "OMBRELUNE_SIGNING_PKCS12: no file ${OMBRELUNE_SIGNING_PKCS12}")
    endif()
    set(signing_certificate "${OMBRELUNE_SIGNING_PKCS12}")
    message(STATUS "The Windows installer and its programs are signed with ${OMBRELUNE_SIGNING_PKCS12}")
else()
    message(STATUS "No OMBRELUNE_SIGNING_PKCS12: the Windows installer and its programs are not signed")
endif()

set(OMBRELUNE_INSTALLER_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/windows)
set(OMBRELUNE_INSTALLER ${PROJECT_BINARY_DIR}/Ombrelune_${PROJECT_VERSION}_x64-setup.exe)
get_property(loader GLOBAL PROPERTY OMBRELUNE_WEBVIEW2_LOADER)
set(icon ${PROJECT_SOURCE_DIR}/src/platform/windows/resources/ombrelune.ico)
add_custom_command(
    OUTPUT ${OMBRELUNE_INSTALLER}
    COMMAND ${OMBRELUNE_INSTALLER_SCRIPTS}/make-installer ${PROJECT_VERSION}
            $<TARGET_FILE:ombrelune> ${loader} ${icon} ${PROJECT_BINARY_DIR}
            ${CMAKE_STRIP} ${signing_certificate}
    DEPENDS ombrelune ${loader} ${icon} ${OMBRELUNE_INSTALLER_SCRIPTS}/ombrelune.nsi
            ${OMBRELUNE_INSTALLER_SCRIPTS}/make-installer ${OMBRELUNE_INSTALLER_SCRIPTS}/sign-file
    COMMENT "Making Ombrelune_${PROJECT_VERSION}_x64-setup.exe"
    VERBATIM)
add_custom_target(ombrelune_installer ALL DEPENDS ${OMBRELUNE_INSTALLER})
