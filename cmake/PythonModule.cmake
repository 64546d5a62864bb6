# Every extension module of the package is made by quorvane_add_module, so all
# of them are built, exported and installed the same way.

add_library(quorvane_pybind11 INTERFACE)
target_include_directories(quorvane_pybind11 INTERFACE "${PROJECT_SOURCE_DIR}/include")

# quorvane_add_module(<name> SOURCES <src>... [LINK <target>...])
function(quorvane_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LINK")
  pybind11_add_module(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quorvane_pybind11 quorvane_warnings quorvane_strict_fp
                                        ${ARG_LINK})

  # The dynamic symbol table exports the entry function and nothing else. The
  # module relinks whenever its script is newer, and every configure (each pip
  # install) runs this, so the script is written only when its text changes.
  set(version_script "${CMAKE_CURRENT_BINARY_DIR}/${name}.map")
  file(CONFIGURE OUTPUT "${version_script}"
       CONTENT "{\n  global: PyInit_${name};\n  local: *;\n};\n" @ONLY)
  target_link_options(${name} PRIVATE "LINKER:--version-script=${version_script}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${version_script}")

  install(TARGETS ${name} LIBRARY DESTINATION quorvane)
endfunction()
