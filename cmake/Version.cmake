# SPDX-License-Identifier: GPL-3.0-or-later
# The version lives in one place: the top entry of packaging/changelog, "qelpanel (UPSTREAM-REVISION) ...".
# QEL_VERSION (e.g. 3.6) goes to project(), the program's --version and its log banner; the package
# version is QEL_VERSION-QEL_PACKAGE_REVISION.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../packaging/changelog qel_changelog_top LIMIT_COUNT 1)
if(NOT qel_changelog_top MATCHES "^qelpanel \\(([0-9]+\\.[0-9]+(\\.[0-9]+)?)-([0-9]+)\\) ")
    message(FATAL_ERROR "packaging/changelog must begin with \"qelpanel (VERSION-REVISION) ...\"")
endif()
set(QEL_VERSION ${CMAKE_MATCH_1})
set(QEL_PACKAGE_REVISION ${CMAKE_MATCH_3})
unset(qel_changelog_top)
