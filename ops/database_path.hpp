// Checks that the DuckDB ops make on a database path, before DuckDB opens it
// and right after.
#pragma once

#include <string>

namespace duckdb {
class Connection;
}

namespace quorvane::ops {

// Refuses a path that the op must not hand to DuckDB, before anything is
// opened: one that holds a NUL byte names no file (std::invalid_argument), and
// a file that this process already holds open, through any engine, would be
// overwritten by the other engine's own view of it (std::runtime_error whose
// message begins "<op> failed: "). An empty path, an in-memory database,
// passes.
void check_database_path(const char* op, const std::string& path);

// Refuses, before anything is written, a database that no file backs although
// `path` names one: DuckDB opens an existing data file (CSV, JSON, Parquet,
// ...) given as the database path as a new in-memory database with views over
// it, where whatever is written vanishes when the database closes
// (std::runtime_error "<op> failed: the file is not a DuckDB database: <path>").
// DuckDB's own in-memory spellings pass.
void check_backed_by_database_file(const char* op, duckdb::Connection& connection,
                                   const std::string& path);

}  // namespace quorvane::ops
