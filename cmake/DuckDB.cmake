# DuckDB's C++ library, headers and licence notice, as the target duckdb::duckdb.
#
# QUORVANE_DUCKDB_ROOT names a folder that holds include/, lib/libduckdb.so and
# LICENSE. The modules resolve database paths with DuckDB's own functions, so
# include/ must be DuckDB's whole header tree, as its npm package and its
# sources have it, not the single duckdb.hpp of a release archive. Left empty, the pinned release of scripts/fetch_duckdb.sh is used: a
# configure that builds the modules fetches it once and reuses it after that.
# From here on QUORVANE_DUCKDB_ROOT names the folder in use.
set(QUORVANE_DUCKDB_ROOT "" CACHE PATH
    "Folder holding DuckDB's include/, lib/libduckdb.so and LICENSE; empty: the pinned release")

if(QUORVANE_DUCKDB_ROOT)
  set(_quorvane_duckdb_needs lib/libduckdb.so)
  if(QUORVANE_BUILD_MODULES)
    list(APPEND _quorvane_duckdb_needs LICENSE include/duckdb/main/database_path_and_type.hpp
                include/duckdb/common/local_file_system.hpp)
  endif()
  foreach(file IN LISTS _quorvane_duckdb_needs)
    if(NOT EXISTS "${QUORVANE_DUCKDB_ROOT}/${file}")
      message(FATAL_ERROR "QUORVANE_DUCKDB_ROOT is ${QUORVANE_DUCKDB_ROOT}, which holds no "
                          "${file}; leave it empty to fetch DuckDB's pinned release")
    endif()
  endforeach()
else()
  # The source tree's copy serves every build folder (the set-up's, the
  # presets', a wheel's). A source tree that cannot be written to gets its copy
  # in the build folder instead.
  set(QUORVANE_DUCKDB_ROOT "${PROJECT_SOURCE_DIR}/third_party/duckdb")
  if(QUORVANE_BUILD_MODULES)
    execute_process(COMMAND test -w "${PROJECT_SOURCE_DIR}" RESULT_VARIABLE _quorvane_read_only)
    if(_quorvane_read_only)
      set(QUORVANE_DUCKDB_ROOT "${PROJECT_BINARY_DIR}/third_party/duckdb")
    endif()
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env "PYTHON=${Python_EXECUTABLE}"
              bash "${PROJECT_SOURCE_DIR}/scripts/fetch_duckdb.sh" "${QUORVANE_DUCKDB_ROOT}"
      RESULT_VARIABLE _quorvane_fetch_failed)
    if(_quorvane_fetch_failed)
      message(FATAL_ERROR "Fetching DuckDB's pinned release failed (see above)")
    endif()
  endif()
endif()

if(EXISTS "${QUORVANE_DUCKDB_ROOT}/lib/libduckdb.so")
  message(STATUS "DuckDB: ${QUORVANE_DUCKDB_ROOT}")
  add_library(duckdb::duckdb SHARED IMPORTED)
  set_target_properties(duckdb::duckdb PROPERTIES
    IMPORTED_LOCATION "${QUORVANE_DUCKDB_ROOT}/lib/libduckdb.so"
    INTERFACE_INCLUDE_DIRECTORIES "${QUORVANE_DUCKDB_ROOT}/include")
endif()
