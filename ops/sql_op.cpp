/*
 * Runs one SQL statement against the DuckDB database file named in the payload, then points
 * payload['data_table'] at the output table so the next op reads from it. All four payload keys
 * are checked first, so a missing key fails before any text is built or DuckDB is opened. Table
 * names are pasted into the {in_table} and {out_table} placeholders exactly as given, with no
 * quoting.
 */
#include <quorvane/pybind11.hpp>

#include "database_path.hpp"
#include "kelbrant_ops.hpp"

#include <duckdb.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace quorvane::ops {
namespace {

// Replaces every placeholder from left to right; inserted text is not searched again.
void substitute(std::string& text, std::string_view placeholder, const std::string& replacement) {
    std::size_t position = 0;
    while ((position = text.find(placeholder, position)) != std::string::npos) {
        text.replace(position, placeholder.size(), replacement);
        // Moving past the inserted text means a replacement that contains the placeholder itself,
        // such as an in_table of "{in_table}", is not expanded again.
        position += replacement.size();
    }
}

}  // namespace

void duckdb_sql_cpp(pipeline::Data& data) {
    const auto payload = py::reinterpret_borrow<py::dict>(data.payload);
    for (const char* key : {"duckdb_path", "data_table", "sql", "out_table"}) {
        if (!payload.contains(key)) {
            throw std::runtime_error(std::string("duckdb_sql_cpp requires payload['") + key + "']");
        }
    }
    const auto path = payload["duckdb_path"].cast<std::string>();
    const auto in_table = payload["data_table"].cast<std::string>();
    const auto sql = payload["sql"].cast<std::string>();
    const auto out_table = payload["out_table"].cast<std::string>();
    // Decoded before the query runs, so that a name that is not UTF-8 fails first.
    const py::str next_data_table(out_table);

    std::string query = sql;
    substitute(query, "{in_table}", in_table);
    substitute(query, "{out_table}", out_table);

    // The path is checked before DuckDB opens the file, so a database this process already holds
    // open is refused.
    check_database_path("duckdb_sql_cpp", path);
    duckdb::DuckDB database(path, nullptr);
    duckdb::Connection connection(database);
    const auto result = connection.Query(query);
    if (result->HasError()) {
        throw std::runtime_error("duckdb_sql_cpp failed: " + result->GetError());
    }
    payload["data_table"] = next_data_table;
    data.payload = payload;
}

}  // namespace quorvane::ops
