# What the Debian package carries besides the program's own folder: the desktop entry,
# icons and AppStream metainfo under the component id, the manual page, and the copyright
# file and changelog that Debian Policy asks of every package. Then the package itself:
#   cmake --build --preset release --target package
include(GNUInstallDirs)

set(USBKEY_COMPONENT_ID org.example.usbkey_admin)
set(USBKEY_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/usbkey-admin)

# The changelog's newest entry is the one place that dates a release; the metainfo and the
# manual page take the date from it, and a version without an entry stops the configure.
file(STRINGS ${CMAKE_SOURCE_DIR}/resources/changelog USBKEY_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT USBKEY_CHANGELOG_HEAD MATCHES "^usbkey-admin \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "resources/changelog has no entry for ${PROJECT_VERSION} at its top: ${USBKEY_CHANGELOG_HEAD}")
endif()
file(STRINGS ${CMAKE_SOURCE_DIR}/resources/changelog USBKEY_CHANGELOG_TRAILER REGEX "^ -- " LIMIT_COUNT 1)
if(NOT USBKEY_CHANGELOG_TRAILER MATCHES ", ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    message(FATAL_ERROR "resources/changelog: no date in the newest entry's trailer line")
endif()
set(USBKEY_RELEASE_DAY ${CMAKE_MATCH_1})
set(USBKEY_RELEASE_YEAR ${CMAKE_MATCH_3})
set(USBKEY_MONTHS Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND USBKEY_MONTHS ${CMAKE_MATCH_2} USBKEY_RELEASE_MONTH)
math(EXPR USBKEY_RELEASE_MONTH "${USBKEY_RELEASE_MONTH} + 1" OUTPUT_FORMAT DECIMAL)
if(USBKEY_RELEASE_MONTH LESS 10)
    string(PREPEND USBKEY_RELEASE_MONTH 0)
endif()
set(USBKEY_RELEASE_DATE ${USBKEY_RELEASE_YEAR}-${USBKEY_RELEASE_MONTH}-${USBKEY_RELEASE_DAY})

set(USBKEY_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package-files)
configure_file(${CMAKE_SOURCE_DIR}/resources/${USBKEY_COMPONENT_ID}.metainfo.xml
    ${USBKEY_PACKAGE_FILES}/${USBKEY_COMPONENT_ID}.metainfo.xml @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/docs/usbkey-admin.1 ${USBKEY_PACKAGE_FILES}/usbkey-admin.1 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cli/usbkey.1 ${USBKEY_PACKAGE_FILES}/usbkey.1 @ONLY)

# Compressed as Debian Policy asks: gzip -9, without the name and time stamp, so that the
# same sources give the same package.
find_program(USBKEY_GZIP gzip REQUIRED)
set(USBKEY_GZIPPED)
foreach(source ${CMAKE_SOURCE_DIR}/resources/changelog ${USBKEY_PACKAGE_FILES}/usbkey-admin.1
               ${USBKEY_PACKAGE_FILES}/usbkey.1)
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${USBKEY_PACKAGE_FILES}/${name}.gz
        COMMAND ${USBKEY_GZIP} -9 -n -c ${source} > ${USBKEY_PACKAGE_FILES}/${name}.gz
        DEPENDS ${source} VERBATIM)
    list(APPEND USBKEY_GZIPPED ${USBKEY_PACKAGE_FILES}/${name}.gz)
endforeach()
add_custom_target(usbkey_package_files ALL DEPENDS ${USBKEY_GZIPPED})

install(FILES ${CMAKE_SOURCE_DIR}/resources/${USBKEY_COMPONENT_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${USBKEY_PACKAGE_FILES}/${USBKEY_COMPONENT_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 32 64 128)
    install(FILES ${CMAKE_SOURCE_DIR}/resources/usbkey-admin-${size}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${USBKEY_COMPONENT_ID}.png)
endforeach()
install(FILES ${USBKEY_PACKAGE_FILES}/usbkey-admin.1.gz ${USBKEY_PACKAGE_FILES}/usbkey.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/resources/copyright ${USBKEY_PACKAGE_FILES}/changelog.gz
    DESTINATION ${USBKEY_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME usbkey-admin)
set(CPACK_PACKAGE_VENDOR "The usbkey-admin developers")
set(CPACK_PACKAGE_CONTACT "The usbkey-admin developers <support@usbkey-admin.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Administration tool for USB PKI keys")
# Debian wraps the long description at 80 columns: keep each line shorter.
set(CPACK_PACKAGE_DESCRIPTION [[
Key holders see the keys plugged in, manage certificates and PINs;
administrators initialise keys, change the SO PIN, unblock the user PIN
and write ISO images. Keys are reached through a PKCS#11 module
(SoftHSM2 by default, OpenSC for hardware keys).]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://usbkey-admin.example.org/)
# Debugging symbols stay in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The token library is the program's own, beside it, not a system library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
# The built-in default key, the NSS tools the certificate store is written with, and the
# desktop's opener of web and mail addresses.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "softhsm2, libnss3-tools, p11-kit, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, opensc, pcscd")
# The token library lives in the program's private folder: no ldconfig in maintainer scripts.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/UsbkeyDebNoLdconfig.cmake)
include(CPack)
