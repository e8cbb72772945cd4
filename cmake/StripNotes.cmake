# SPDX-License-Identifier: GPL-3.0-or-later
# Run by CPack on the staged files before it packs them: strip leaves the .comment and .note sections in
# the programs; Debian's own packaging tools drop them too.
cmake_policy(SET CMP0009 NEW)
file(GLOB_RECURSE qel_programs ${CPACK_TEMPORARY_DIRECTORY}/*/bin/qel-doorsim
    ${CPACK_TEMPORARY_DIRECTORY}/*/libexec/qelpanel/qelpanel)
if(NOT qel_programs)
    message(FATAL_ERROR "no staged programs under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(f ${qel_programs})
    execute_process(COMMAND ${CPACK_STRIP_COMMAND} --remove-section=.comment --remove-section=.note ${f}
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
