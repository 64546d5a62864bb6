# DuckDB's C++ library and headers, as fetched by scripts/fetch_duckdb.sh.
set(QUORVANE_DUCKDB_ROOT "${PROJECT_SOURCE_DIR}/third_party/duckdb" CACHE PATH
    "Folder holding DuckDB's include/ and lib/libduckdb.so")
if(EXISTS "${QUORVANE_DUCKDB_ROOT}/lib/libduckdb.so")
  add_library(duckdb::duckdb SHARED IMPORTED)
  set_target_properties(duckdb::duckdb PROPERTIES
    IMPORTED_LOCATION "${QUORVANE_DUCKDB_ROOT}/lib/libduckdb.so"
    INTERFACE_INCLUDE_DIRECTORIES "${QUORVANE_DUCKDB_ROOT}/include")
endif()
