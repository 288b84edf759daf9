# One INTERFACE target carries the project's warning flags.
add_library(kestrel_warnings INTERFACE)
target_compile_options(kestrel_warnings INTERFACE -Wall -Wextra -Wshadow)
if(KESTREL_WERROR)
    target_compile_options(kestrel_warnings INTERFACE -Werror)
endif()
