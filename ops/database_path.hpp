// Checks that the DuckDB ops make on a database path before DuckDB opens it.
#pragma once

#include <string>

namespace quorvane::ops {

// Refuses a path that the op must not hand to DuckDB, before anything is
// opened: one that holds a NUL byte names no file (std::invalid_argument), and
// a file that this process already holds open, through any engine, would be
// overwritten by the other engine's own view of it (std::runtime_error whose
// message begins "<op> failed: "). An empty path, an in-memory database,
// passes.
void check_database_path(const char* op, const std::string& path);

}  // namespace quorvane::ops
