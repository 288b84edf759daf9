# Writes the version source (cmake -P, see KestrelVersion.cmake):
#   KESTREL_SOURCE_DIR, KESTREL_PROJECT_VERSION, GIT_EXECUTABLE (may be empty), TEMPLATE, OUTPUT.
# The text is the project version, and for a git checkout " (git DESCRIPTION)", where the
# description is the commit (or the nearest tag with the distance to it) and "-dirty" when
# tracked files differ from it. A source tree without .git, or a machine without git, gives
# the project version alone; git never looks into a repository that merely encloses the tree.
set(KESTREL_VERSION "${KESTREL_PROJECT_VERSION}")
set(KESTREL_GIT_DESCRIPTION "")
if(GIT_EXECUTABLE AND EXISTS "${KESTREL_SOURCE_DIR}/.git")
    # --no-optional-locks: the checkout's index is not rewritten by a build.
    execute_process(
        COMMAND "${GIT_EXECUTABLE}" --no-optional-locks -C "${KESTREL_SOURCE_DIR}"
                describe --tags --always --dirty --abbrev=10
        OUTPUT_VARIABLE description
        RESULT_VARIABLE status
        ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0 AND description MATCHES "^[A-Za-z0-9._+-]+$")
        set(KESTREL_GIT_DESCRIPTION "${description}")
        set(KESTREL_VERSION "${KESTREL_PROJECT_VERSION} (git ${description})")
    endif()
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
