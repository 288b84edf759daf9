# Writes one manual page (cmake -P, see KestrelManPages.cmake):
#   HELP2MAN, PROGRAM, NAME (the one-line description), INCLUDE (hand-written sections),
#   OUTPUT.
#   VERBATIM (optional, ON for a help text that is not in the GNU form help2man reads): the
#   help text goes into DESCRIPTION (after the hand-written text) and OPTIONS (from its line
#   "Options:" on) exactly as it is printed, line for line.
# A program whose usage lists commands ("Commands:" followed by lines "  NAME  summary") gets
# a COMMANDS section with each command's own --help. DISPLAY and WAYLAND_DISPLAY are unset:
# the help texts must come without a window.
set(no_display ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY)
execute_process(COMMAND ${no_display} "${PROGRAM}" --help
                OUTPUT_VARIABLE usage RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed (${status})")
endif()

# Text shown as it is printed (between .nf and .fi): backslashes and minus signs escaped for
# roff, and lines that roff or help2man would read as requests, sections or patterns (a leading
# ".", "'", "[" or "/") made plain text.
function(roff_verbatim text out)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'[/])" "\\1\\\\&\\2" text "${text}")
    if(NOT text MATCHES "\n$")
        string(APPEND text "\n")
    endif()
    set(${out} ".nf\n${text}.fi\n" PARENT_SCOPE)
endfunction()

get_filename_component(work "${OUTPUT}" DIRECTORY)
get_filename_component(stem "${OUTPUT}" NAME_WE)
set(generated "${work}/${stem}.h2m")
file(READ "${INCLUDE}" sections)

string(FIND "${usage}" "\nCommands:\n" at)
if(NOT at EQUAL -1)
    math(EXPR at "${at} + 11")
    string(SUBSTRING "${usage}" ${at} -1 list)
    string(REGEX MATCHALL "\n  [a-z][a-z-]*" names "\n${list}")
    set(text "[COMMANDS]\n")
    foreach(entry IN LISTS names)
        string(STRIP "${entry}" command)
        execute_process(COMMAND ${no_display} "${PROGRAM}" ${command} --help
                        OUTPUT_VARIABLE help RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "${PROGRAM} ${command} --help failed (${status})")
        endif()
        roff_verbatim("${help}" help)
        string(APPEND text ".SS ${command}\n${help}")
    endforeach()
    string(APPEND sections "\n${text}")
endif()
if(VERBATIM)
    string(REPLACE "[DESCRIPTION]" "[=DESCRIPTION]" sections "${sections}")
    string(FIND "${usage}" "\nOptions:\n" at)
    if(at EQUAL -1)
        set(description "${usage}")
        set(options "")
    else()
        string(SUBSTRING "${usage}" 0 ${at} description)
        math(EXPR at "${at} + 10")
        string(SUBSTRING "${usage}" ${at} -1 options)
    endif()
    roff_verbatim("${description}" description)
    string(APPEND sections "\n[=DESCRIPTION]\n.PP\n${description}")
    if(options)
        roff_verbatim("${options}" options)
        string(APPEND sections "\n[=OPTIONS]\n${options}")
    endif()
endif()
file(WRITE "${generated}" "${sections}")

execute_process(
    COMMAND ${no_display} "${HELP2MAN}" --no-info --section=1 "--name=${NAME}"
            "--include=${generated}" "--output=${OUTPUT}" "${PROGRAM}"
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "help2man failed for ${PROGRAM} (${status})")
endif()
