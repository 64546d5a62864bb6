// The DuckDB ops of _kelbrant.
#pragma once

#include "op_interface.hpp"

namespace quorvane::ops {

void duckdb_checkpoint_cpp(pipeline::Data& data);
void duckdb_sql_cpp(pipeline::Data& data);

}  // namespace quorvane::ops
