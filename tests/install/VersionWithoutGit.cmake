# cmake -DSOURCE_DIR=... -DWORK_DIR=... -P VersionWithoutGit.cmake
# The version source written without git, and for a source tree without .git (an unpacked
# release inside some other repository): the project version alone, never a description.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/tree")
find_package(Git QUIET)
if(GIT_EXECUTABLE)
    # A tree without .git inside a git repository: git must not describe the enclosing one.
    execute_process(COMMAND "${GIT_EXECUTABLE}" init -q "${WORK_DIR}" RESULT_VARIABLE status)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${WORK_DIR}" -c user.name=t -c user.email=t@t
                            commit -q --allow-empty -m enclosing)
endif()
set(cases "no-git|" "no-dot-git|${GIT_EXECUTABLE}")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 name)
    list(LENGTH parts length)
    set(git "")
    if(length GREATER 1)
        list(GET parts 1 git)
    endif()
    set(output "${WORK_DIR}/${name}.cpp")
    execute_process(
        COMMAND ${CMAKE_COMMAND} -DKESTREL_SOURCE_DIR=${WORK_DIR}/tree
                -DKESTREL_PROJECT_VERSION=7.8.9 -DGIT_EXECUTABLE=${git}
                -DTEMPLATE=${SOURCE_DIR}/common/uVersion.cpp.in -DOUTPUT=${output}
                -P ${SOURCE_DIR}/cmake/KestrelVersionWrite.cmake
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${name}: writing the version failed")
    endif()
    file(READ "${output}" text)
    string(REGEX MATCHALL "return \"[^\"]*\";" returns "${text}")
    if(NOT returns STREQUAL "return \"7.8.9\";;return \"7.8.9\";")
        message(FATAL_ERROR "${name}: expected the project version alone, got: ${returns}")
    endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
