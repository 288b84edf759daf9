# kestrel_add_test(NAME SOURCES... LIBS...) declares one GoogleTest program and registers its
# tests with CTest. Tests run from the build folder; KESTREL_SOURCE_DIR and KESTREL_CORPUS_DIR
# tell them where the fixtures in tests/data and the shared corpus of real files are.
find_package(GTest REQUIRED)
include(GoogleTest)

get_filename_component(KESTREL_CORPUS_DIR "${PROJECT_SOURCE_DIR}/../shared/corpus" ABSOLUTE)

function(kestrel_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} kestrel_test_support GTest::gtest GTest::gtest_main
                                          GTest::gmock)
    target_compile_definitions(${name} PRIVATE
        KESTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        KESTREL_CORPUS_DIR="${KESTREL_CORPUS_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
