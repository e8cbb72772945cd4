# SPDX-License-Identifier: GPL-3.0-or-later
# Installed layout (prefix /usr in the Debian package):
#   bin/qelpanel -> ../libexec/qelpanel/qelpanel     the program finds skin/, LANGS/ and a private
#   libexec/qelpanel/{skin,LANGS} -> share/qelpanel   linphonec beside its real file
#   share/qelpanel/{skin,LANGS}                       the pictures, sounds and language files
#   bin/qel-doorsim                                   the simulated door station (demos, tests)
# plus the desktop entry, hicolor icons, AppStream metainfo, manual pages, copyright and changelog.
# `cpack -G DEB` in a build folder makes qelpanel_VERSION-REVISION_ARCH.deb (scripts/build-deb.sh).

set(QEL_PACKAGE_MAINTAINER "QELPanel developers <dev@qelpanel.invalid>" CACHE STRING
    "Maintainer field of the Debian package")
set(QEL_HOMEPAGE "https://qelpanel.invalid" CACHE STRING
    "Project home page: the package's Homepage and the AppStream screenshot's address (HOMEPAGE/screenshot.png)")
set(QEL_APPSTREAM_ID "invalid.qelpanel.qelpanel" CACHE STRING "AppStream component id (reverse domain name of the home page)")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(qel_pkg ${CMAKE_BINARY_DIR}/packaging)
set(qel_libexec ${CMAKE_INSTALL_LIBEXECDIR}/qelpanel)
set(qel_share ${CMAKE_INSTALL_DATADIR}/qelpanel)
set(qel_doc ${CMAKE_INSTALL_DATADIR}/doc/qelpanel)

# Relative links, made once here and installed as links.
file(MAKE_DIRECTORY ${qel_pkg}/links)
file(RELATIVE_PATH qel_to_program /${CMAKE_INSTALL_BINDIR} /${qel_libexec}/qelpanel)
file(RELATIVE_PATH qel_to_share /${qel_libexec} /${qel_share})
file(CREATE_LINK ${qel_to_program} ${qel_pkg}/links/qelpanel SYMBOLIC)
file(CREATE_LINK ${qel_to_share}/skin ${qel_pkg}/links/skin SYMBOLIC)
file(CREATE_LINK ${qel_to_share}/LANGS ${qel_pkg}/links/LANGS SYMBOLIC)

install(TARGETS qelpanel RUNTIME DESTINATION ${qel_libexec})
install(FILES ${qel_pkg}/links/qelpanel DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${qel_pkg}/links/skin ${qel_pkg}/links/LANGS DESTINATION ${qel_libexec})
install(FILES ${QEL_SKIN_FILES} DESTINATION ${qel_share}/skin)
file(GLOB qel_installed_langs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LANGS/*.lng ${CMAKE_SOURCE_DIR}/LANGS/*.png)
install(FILES ${qel_installed_langs} DESTINATION ${qel_share}/LANGS)
if(TARGET qel-doorsim)
    install(TARGETS qel-doorsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES packaging/qelpanel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES skin/qelpanel.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
foreach(size 48 64 128)
    install(FILES packaging/icons/${size}x${size}/qelpanel.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
# The metainfo's release history is the changelog's: each entry's upstream version, the date of its trailer
# line and its items.
set(qel_months_all Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
file(STRINGS packaging/changelog qel_changelog_lines)
set(QEL_APPSTREAM_RELEASES "")
set(qel_release_version "")
set(qel_release_items "")
set(qel_item "")
foreach(line IN LISTS qel_changelog_lines)
    if(line MATCHES "^qelpanel \\(([^)-]+)(-[^)]*)?\\) ")
        set(qel_release_version ${CMAKE_MATCH_1})
        set(qel_release_items "")
        set(qel_item "")
    elseif(line MATCHES "^  \\* (.*)$")
        if(qel_item)
            string(APPEND qel_release_items "          <li>${qel_item}</li>\n")
        endif()
        set(qel_item "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^    +(.*)$" AND qel_item)
        string(APPEND qel_item " ${CMAKE_MATCH_1}")
    elseif(line MATCHES "^ -- ")
        if(NOT line MATCHES ", 0?([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
            message(FATAL_ERROR "packaging/changelog: no date in the trailer line of ${qel_release_version}")
        endif()
        set(qel_day ${CMAKE_MATCH_1})
        set(qel_year ${CMAKE_MATCH_3})
        list(FIND qel_months_all ${CMAKE_MATCH_2} qel_month)
        math(EXPR qel_month "${qel_month} + 1")
        foreach(v qel_day qel_month)
            if(${v} LESS 10)
                set(${v} 0${${v}})
            endif()
        endforeach()
        if(qel_item)
            string(APPEND qel_release_items "          <li>${qel_item}</li>\n")
        endif()
        string(REPLACE "&" "&amp;" qel_release_items "${qel_release_items}")
        string(APPEND QEL_APPSTREAM_RELEASES
            "    <release version=\"${qel_release_version}\" date=\"${qel_year}-${qel_month}-${qel_day}\">\n"
            "      <description>\n        <ul>\n${qel_release_items}        </ul>\n      </description>\n"
            "    </release>\n")
        if(NOT DEFINED QEL_RELEASE_DATE)
            set(QEL_RELEASE_DATE ${qel_year}-${qel_month}-${qel_day})
        endif()
        set(qel_item "")
    endif()
endforeach()
if(NOT QEL_APPSTREAM_RELEASES)
    message(FATAL_ERROR "packaging/changelog: no entry")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
configure_file(packaging/qelpanel.metainfo.xml.in ${qel_pkg}/${QEL_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${qel_pkg}/${QEL_APPSTREAM_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES packaging/copyright DESTINATION ${qel_doc})

# Manual pages and the changelog go in gzip -9n (no name, no time stamp), as Debian wants them.
find_program(QEL_GZIP gzip REQUIRED)
set(qel_gzipped)
foreach(src packaging/qelpanel.1 packaging/qel-doorsim.1 packaging/changelog)
    get_filename_component(name ${src} NAME)
    if(name STREQUAL "changelog")
        set(name changelog.Debian)
    endif()
    add_custom_command(OUTPUT ${qel_pkg}/${name}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${src} ${qel_pkg}/${name}
        COMMAND ${QEL_GZIP} -9nf ${qel_pkg}/${name}
        DEPENDS ${CMAKE_SOURCE_DIR}/${src} VERBATIM)
    list(APPEND qel_gzipped ${qel_pkg}/${name}.gz)
endforeach()
add_custom_target(qel_package_files ALL DEPENDS ${qel_gzipped})
install(FILES ${qel_pkg}/qelpanel.1.gz ${qel_pkg}/qel-doorsim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${qel_pkg}/changelog.Debian.gz DESTINATION ${qel_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qelpanel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_STRIP_COMMAND ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/StripNotes.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QEL_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QEL_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "operator console for IP door stations
QELPanel watches up to four IP door stations in one window: the live camera
picture of each, its doors, lock relays and calls, and whether it answers.
The operator opens either lock of a station, takes JPG snapshots and talks to
a visitor over SIP (through linphonec); calls are recorded as AVI files.
.
The package also holds qel-doorsim, a simulated door station on a loopback
address, for demonstrations and tests.")
# Shared libraries through dpkg-shlibdeps: Qt 6 Widgets, Gui (with the JPEG image and xcb window
# plugins), Multimedia (sound through PulseAudio), Network, libcurl, TurboJPEG, libyuv, FFmpeg's libavformat, libavcodec, libswscale
# and libavutil (the cameras). The SIP console
# program by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "linphone-cli (>= 5.1), libqt6sql6-sqlite")
# The shared history (the setting HistoryDatabase) needs Qt SQL's PostgreSQL driver.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt6sql6-psql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
