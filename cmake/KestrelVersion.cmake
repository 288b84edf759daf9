# The program version: the project version, followed by the git description of the checkout
# when the sources are one (and git is there). kestrel_version, a small library, carries it
# (common/uVersion.h); its source is written at every build, but only rewritten when the text
# changes, so a new commit rebuilds one file and relinks the programs.
find_package(Git QUIET)

set(KESTREL_VERSION_SOURCE ${CMAKE_BINARY_DIR}/generated/uVersion.cpp)
add_custom_target(kestrel_version_source
    COMMAND ${CMAKE_COMMAND} -DKESTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DKESTREL_PROJECT_VERSION=${PROJECT_VERSION} -DGIT_EXECUTABLE=${GIT_EXECUTABLE}
            -DTEMPLATE=${PROJECT_SOURCE_DIR}/common/uVersion.cpp.in
            -DOUTPUT=${KESTREL_VERSION_SOURCE} -P ${CMAKE_CURRENT_LIST_DIR}/KestrelVersionWrite.cmake
    BYPRODUCTS ${KESTREL_VERSION_SOURCE}
    COMMENT "Kestrel version"
    VERBATIM)

add_library(kestrel_version STATIC ${KESTREL_VERSION_SOURCE})
add_dependencies(kestrel_version kestrel_version_source)
target_link_libraries(kestrel_version PUBLIC kestrel_build_settings)
add_library(kestrel::version ALIAS kestrel_version)
