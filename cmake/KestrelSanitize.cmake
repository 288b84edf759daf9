# AddressSanitizer and UndefinedBehaviorSanitizer for every target, when asked for.
# The fuzz build adds libFuzzer's instrumentation to the core libraries.
add_library(kestrel_sanitize INTERFACE)
if(KESTREL_SANITIZE)
    target_compile_options(kestrel_sanitize INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(kestrel_sanitize INTERFACE -fsanitize=address,undefined)
endif()
if(KESTREL_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "KESTREL_FUZZ needs clang (CC=clang CXX=clang++)")
    endif()
    target_compile_options(kestrel_sanitize INTERFACE -fsanitize=fuzzer-no-link)
endif()
