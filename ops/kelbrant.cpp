#include <quorvane/pybind11.hpp>

#include "kelbrant_ops.hpp"
#include "op_registration.hpp"

PYBIND11_MODULE(_kelbrant, m) {
    m.doc() =
        "Quorvane DuckDB ops for the tavrel host engine, registered through its capsule "
        "(register_cpp_op)";
    // The importing thread holds the lock already; this only nests.
    const pybind11::gil_scoped_acquire gil;
    quorvane::ops::register_ops_with_host({
        {"duckdb_checkpoint_cpp", &quorvane::ops::duckdb_checkpoint_cpp},
        {"duckdb_sql_cpp", &quorvane::ops::duckdb_sql_cpp},
    });
}
