# Warnings for the project's own targets; third-party headers come in as
# system headers and are not held to them.
add_library(larkspur_warnings INTERFACE)
target_compile_options(larkspur_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                                                   -Wnon-virtual-dtor -Wimplicit-fallthrough)
if(LARKSPUR_WARNINGS_AS_ERRORS)
  target_compile_options(larkspur_warnings INTERFACE -Werror)
endif()
