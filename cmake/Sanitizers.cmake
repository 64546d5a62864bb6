# Sanitizers as one INTERFACE target, set from QUORVANE_SANITIZERS.
add_library(quorvane_sanitizers INTERFACE)
if(QUORVANE_SANITIZERS)
  list(JOIN QUORVANE_SANITIZERS "," _quorvane_sanitize_list)
  target_compile_options(quorvane_sanitizers INTERFACE
    -fsanitize=${_quorvane_sanitize_list} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(quorvane_sanitizers INTERFACE -fsanitize=${_quorvane_sanitize_list})
endif()
