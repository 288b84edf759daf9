# Manual pages kestrel(1) and kestrel-tool(1), written at build time by help2man from the
# programs' own --help and --version (and, for kestrel-tool, every command's --help), with the
# hand-written sections of man/*.h2m. The programs are run without a display. The pages are
# installed compressed (gzip -9n), as Debian's policy has them.
option(KESTREL_BUILD_MANPAGES "Write the manual pages with help2man" ON)

set(KESTREL_MAN_DIR ${CMAKE_BINARY_DIR}/man)
if(KESTREL_BUILD_MANPAGES)
    find_program(KESTREL_HELP2MAN help2man)
    find_program(KESTREL_GZIP gzip)
    if(NOT KESTREL_HELP2MAN OR NOT KESTREL_GZIP)
        message(STATUS "help2man or gzip not found: no manual pages (scripts/bootstrap installs "
                       "them)")
    endif()
endif()

# kestrel_add_manpage(TARGET "one-line description" [VERBATIM]): TARGET.1.gz from TARGET's help
# and man/TARGET.h2m; VERBATIM for a help text that help2man cannot read as GNU options.
function(kestrel_add_manpage target name)
    cmake_parse_arguments(ARG "VERBATIM" "" "" ${ARGN})
    if(NOT KESTREL_BUILD_MANPAGES OR NOT KESTREL_HELP2MAN OR NOT KESTREL_GZIP)
        return()
    endif()
    set(page ${KESTREL_MAN_DIR}/${target}.1)
    set(include ${PROJECT_SOURCE_DIR}/man/${target}.h2m)
    add_custom_command(
        OUTPUT ${page}.gz
        COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${KESTREL_HELP2MAN} -DPROGRAM=$<TARGET_FILE:${target}>
                "-DNAME=${name}" -DINCLUDE=${include} -DOUTPUT=${page} -DVERBATIM=${ARG_VERBATIM}
                -P ${PROJECT_SOURCE_DIR}/cmake/KestrelManPageWrite.cmake
        COMMAND ${KESTREL_GZIP} -9nkf ${page}
        DEPENDS ${target} ${include} ${PROJECT_SOURCE_DIR}/cmake/KestrelManPageWrite.cmake
        BYPRODUCTS ${page}
        COMMENT "Manual page ${target}(1)"
        VERBATIM)
    add_custom_target(${target}_manpage ALL DEPENDS ${page}.gz)
    set_property(GLOBAL APPEND PROPERTY KESTREL_MANPAGES ${page}.gz)
endfunction()
