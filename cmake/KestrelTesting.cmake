# kestrel_add_test(NAME SOURCES... LIBS... [NO_MAIN]) declares one GoogleTest program and
# registers its tests with CTest. Tests run from the build folder; KESTREL_SOURCE_DIR (the
# repository root) and KESTREL_CORPUS_DIR (tests/data/corpus, the recordings that the tests
# read; tests/data/MANIFEST.md lists them) tell them where their inputs are. NO_MAIN: the
# program has its own main() (the window tests start Qt in it).
#
# kestrel_add_tool_test(NAME SOURCES... LIBS... [DEFINITIONS...]) is a test program that runs
# kestrel-tool: it is built after the tool and finds it through KESTREL_TOOL_PATH.
find_package(GTest REQUIRED)
include(GoogleTest)

set(KESTREL_CORPUS_DIR "${PROJECT_SOURCE_DIR}/tests/data/corpus")

function(kestrel_add_test name)
    cmake_parse_arguments(ARG "NO_MAIN" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} kestrel_test_support GTest::gtest
                                          GTest::gmock)
    if(NOT ARG_NO_MAIN)
        target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    target_compile_definitions(${name} PRIVATE
        KESTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        KESTREL_CORPUS_DIR="${KESTREL_CORPUS_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

function(kestrel_add_tool_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
    kestrel_add_test(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
    target_compile_definitions(${name} PRIVATE KESTREL_TOOL_PATH="$<TARGET_FILE:kestrel-tool>"
                                               ${ARG_DEFINITIONS})
    add_dependencies(${name} kestrel-tool)
endfunction()
