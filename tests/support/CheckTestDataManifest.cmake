# cmake -DDATA_DIR=<tests/data> -P CheckTestDataManifest.cmake
# Fails unless tests/data/MANIFEST.md lists every file under tests/data (but itself) in a table
# row "| `path` | bytes | sha256 |" with the file's size and SHA-256 (but golden/, whose files the
# golden tables of tests/golden/ list), and lists no file that is
# not there: the origin and licence of each test-data file stay on record as files change.
cmake_minimum_required(VERSION 3.20)
file(READ "${DATA_DIR}/MANIFEST.md" manifest)
string(REGEX MATCHALL "\\| `[^`]+` \\| [0-9]+ \\| [0-9a-f]+ \\|" rows "${manifest}")
set(listed "")
set(problems "")
foreach(row IN LISTS rows)
    string(REGEX REPLACE "^\\| `([^`]+)` \\| ([0-9]+) \\| ([0-9a-f]+) \\|$" "\\1;\\2;\\3" fields
                         "${row}")
    list(GET fields 0 path)
    list(GET fields 1 bytes)
    list(GET fields 2 sha)
    list(APPEND listed "${path}")
    if(NOT EXISTS "${DATA_DIR}/${path}")
        string(APPEND problems "  listed but absent: ${path}\n")
        continue()
    endif()
    file(SIZE "${DATA_DIR}/${path}" size)
    file(SHA256 "${DATA_DIR}/${path}" actual)
    if(NOT size EQUAL bytes OR NOT actual STREQUAL sha)
        string(APPEND problems
               "  ${path}: listed ${bytes} bytes ${sha}, is ${size} bytes ${actual}\n")
    endif()
endforeach()
file(GLOB_RECURSE files RELATIVE "${DATA_DIR}" "${DATA_DIR}/*")
foreach(path IN LISTS files)
    # The golden expected files are listed with their digests in tests/golden/*.tsv.
    if(NOT path STREQUAL "MANIFEST.md" AND NOT path MATCHES "^golden/" AND NOT path IN_LIST listed)
        string(APPEND problems "  not listed: ${path}\n")
    endif()
endforeach()
if(problems)
    message(FATAL_ERROR "tests/data/MANIFEST.md does not match tests/data:\n${problems}")
endif()
list(LENGTH listed count)
message(STATUS "tests/data/MANIFEST.md lists the ${count} files of tests/data")
