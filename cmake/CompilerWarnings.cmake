# Warning flags as one INTERFACE target, so every target gets the same set.
add_library(quorvane_warnings INTERFACE)
target_compile_options(quorvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough -Werror=odr)
if(QUORVANE_WARNINGS_AS_ERRORS)
  target_compile_options(quorvane_warnings INTERFACE -Werror)
endif()

# The sums must keep the serial order of additions bit for bit: no contraction
# into fused multiply-adds and none of the fast-math reorderings.
add_library(quorvane_strict_fp INTERFACE)
target_compile_options(quorvane_strict_fp INTERFACE -ffp-contract=off -fno-fast-math)
