# cmake -DPYTHON=<python3> -DDATA_DIR=<tests/data> -DWORK_DIR=<folder> -P CheckSyntheticRecordings.cmake
# Runs make_synthetic_recordings.py into WORK_DIR and fails unless it writes the very bytes that
# are stored in tests/data/corpus: the stored recordings and their expected values stay what
# the script says they are.
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/expected")
execute_process(COMMAND "${PYTHON}" "${DATA_DIR}/make_synthetic_recordings.py" "${WORK_DIR}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "make_synthetic_recordings.py failed: ${status}")
endif()
file(GLOB_RECURSE written RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
if(NOT written)
    message(FATAL_ERROR "make_synthetic_recordings.py wrote nothing into ${WORK_DIR}")
endif()
foreach(path IN LISTS written)
    file(SHA256 "${WORK_DIR}/${path}" made)
    if(NOT EXISTS "${DATA_DIR}/corpus/${path}")
        message(FATAL_ERROR "tests/data/corpus/${path} is missing: the script writes it")
    endif()
    file(SHA256 "${DATA_DIR}/corpus/${path}" stored)
    if(NOT made STREQUAL stored)
        message(FATAL_ERROR "tests/data/corpus/${path} is not what the script writes now")
    endif()
endforeach()
