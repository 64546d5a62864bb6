/*
 * Saves a payload's samples and a state row into a DuckDB file in one transaction, then points the
 * payload at what was written. duckdb_checkpoint_cpp first reads everything from the dict into a
 * Checkpoint: run id, step, path, samples, sample id, table name and a JSON snapshot.
 * write_checkpoint then creates the per-run table, appends one row per sample and inserts a
 * pipeline_state row, committing only after all of these succeed. Only after the commit does the
 * payload lose values and gain duckdb_path and data_table.
 */
#include <quorvane/pybind11.hpp>

#include "database_path.hpp"
#include "kelbrant_ops.hpp"

#include <duckdb.hpp>

#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace quorvane::ops {
namespace {

// The table has no key, so repeated checkpoints with the same run_id and step add further rows.
constexpr const char* kCreateStateTable =
    "CREATE TABLE IF NOT EXISTS pipeline_state (  run_id       TEXT,  step         TEXT,  "
    "duckdb_path  TEXT,  data_table   TEXT,  payload_json TEXT);";
// The values are bound through placeholders of a prepared statement rather than spliced into the
// SQL text.
constexpr const char* kInsertState =
    "INSERT INTO pipeline_state (run_id, step, duckdb_path, data_table, payload_json) "
    "VALUES (?, ?, ?, ?, ?);";

// The dict is taken by value on purpose: a handle holds its own counted
// reference to the payload for the call; the entries are never copied.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::string get_str_or(py::dict payload, const char* key, const std::string& fallback) {
    // The fallback is used only when the key is absent.
    if (payload.contains(key)) {
        return payload[key].cast<std::string>();
    }
    return fallback;
}

// Every byte that is not an ASCII letter, digit or underscore becomes "_".
std::string sanitize_identifier(const std::string& text) {
    // The regex is compiled once. For example, "run-1.a" becomes "run_1_a", and each byte of a
    // multi-byte UTF-8 character becomes its own "_". This function is what restricts the name
    // spliced into CREATE TABLE.
    static const std::regex unsafe("[^A-Za-z0-9_]");
    std::string safe = std::regex_replace(text, unsafe, "_");
    return safe.empty() ? "table" : safe;
}

std::vector<double> samples_from_payload(const py::dict& payload) {
    if (!payload.contains("values")) {
        return {};
    }
    const py::object values = payload["values"];
    // A missing or None values entry gives no samples. The table is still created and the state
    // row is still written.
    if (values.is_none()) {
        return {};
    }
    try {
        // The cast uses the project's sample-list caster. A failure is rethrown as
        // std::runtime_error, which run_op reports as an OpError naming this op.
        return values.cast<std::vector<double>>();
    } catch (const std::exception& e) {
        throw std::runtime_error(
            std::string("duckdb_checkpoint_cpp: payload['values'] must be a sequence of floats: ") +
            e.what());
    }
}

// json.dumps of the payload as it will stand after the checkpoint removed `values`.
std::string snapshot_without_values(const py::dict& payload) {
    // PyDict_Copy returns a shallow copy as a new reference. Popping values from the copy leaves
    // the caller's payload intact until after the commit.
    const auto copy = py::reinterpret_steal<py::dict>(PyDict_Copy(payload.ptr()));
    if (!copy) {
        throw py::error_already_set();
    }
    copy.attr("pop")("values", py::none());
    // json.dumps raises for values it cannot serialise, and that happens before any database work.
    return py::module_::import("json").attr("dumps")(copy).cast<std::string>();
}

void check(duckdb::BaseQueryResult& result) {
    if (result.HasError()) {
        throw std::runtime_error("duckdb_checkpoint_cpp failed: " + result.GetError());
    }
}

// Rolls the open transaction back unless it was committed.
class TransactionScope {
public:
    explicit TransactionScope(duckdb::Connection& connection) : connection_(connection) {
        connection_.BeginTransaction();
    }
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;
    ~TransactionScope() {
        // After commit() no transaction is active, so a committed scope does nothing here.
        if (connection_.HasActiveTransaction()) {
            try {
                connection_.Rollback();
            } catch (...) {  // NOLINT(bugprone-empty-catch): closing the database discards it too
            }
        }
    }
    void commit() { connection_.Commit(); }

private:
    duckdb::Connection& connection_;
};

struct Checkpoint {
    std::string run_id;
    std::string step;
    std::string path;
    std::string table;
    std::string snapshot;
    std::vector<double> samples;
    // Every appended row carries this same id.
    std::int64_t sample_id;
};

void append_samples(duckdb::Connection& connection, const Checkpoint& checkpoint) {
    duckdb::Appender appender(connection, checkpoint.table);
    for (std::size_t i = 0; i < checkpoint.samples.size(); ++i) {
        appender.BeginRow();
        // idx is each sample's position in the list, starting at 0.
        appender.Append<std::int64_t>(static_cast<std::int64_t>(i));
        appender.Append<double>(checkpoint.samples[i]);
        appender.Append<std::int64_t>(checkpoint.sample_id);
        appender.EndRow();
    }
    // The appender is closed here so that its buffered rows are flushed inside the transaction,
    // before the state row is written.
    appender.Close();
}

void insert_state_row(duckdb::Connection& connection, const Checkpoint& checkpoint) {
    const auto statement = connection.Prepare(kInsertState);
    if (statement->HasError()) {
        throw std::runtime_error("duckdb_checkpoint_cpp failed: " + statement->GetError());
    }
    duckdb::vector<duckdb::Value> parameters{
        duckdb::Value(checkpoint.run_id), duckdb::Value(checkpoint.step),
        duckdb::Value(checkpoint.path), duckdb::Value(checkpoint.table),
        duckdb::Value(checkpoint.snapshot)};
    check(*statement->Execute(parameters, false));
}

// The whole checkpoint is one transaction: the file holds all of it or none.
void write_checkpoint(const Checkpoint& checkpoint) {
    // Opens the file, or creates it, with the default configuration.
    duckdb::DuckDB database(checkpoint.path, nullptr);
    duckdb::Connection connection(database);
    check_backed_by_database_file("duckdb_checkpoint_cpp", connection, checkpoint.path);
    TransactionScope transaction(connection);
    // The table name is "data_" followed by characters already restricted to ASCII letters, digits
    // and underscores.
    check(*connection.Query("CREATE TABLE IF NOT EXISTS " + checkpoint.table +
                            " (idx BIGINT, value DOUBLE, sample_id BIGINT);"));
    append_samples(connection, checkpoint);
    check(*connection.Query(kCreateStateTable));
    insert_state_row(connection, checkpoint);
    // Any throw before this point leaves TransactionScope to roll the work back.
    transaction.commit();
}

}  // namespace

void duckdb_checkpoint_cpp(pipeline::Data& data) {
    const auto payload = py::reinterpret_borrow<py::dict>(data.payload);
    // For example, run_id "r 1" with no step gives the table "data_r_1_C" and the path
    // "work.duckdb".
    if (!payload.contains("run_id")) {
        throw std::runtime_error("duckdb_checkpoint_cpp requires payload['run_id']");
    }
    Checkpoint checkpoint;
    checkpoint.run_id = payload["run_id"].cast<std::string>();
    checkpoint.step = get_str_or(payload, "step", "C");
    checkpoint.path = get_str_or(payload, "duckdb_path", "work.duckdb");
    checkpoint.samples = samples_from_payload(payload);
    checkpoint.sample_id =
        payload.contains("sample_id") ? payload["sample_id"].cast<std::int64_t>() : 0;
    checkpoint.table = "data_" + sanitize_identifier(checkpoint.run_id) + "_" +
                       sanitize_identifier(checkpoint.step);
    // Decoded before any database work, so that a failure leaves the file untouched.
    const py::str path_text(checkpoint.path);
    const py::str table_text(checkpoint.table);
    checkpoint.snapshot = snapshot_without_values(payload);

    check_database_path("duckdb_checkpoint_cpp", checkpoint.path);
    write_checkpoint(checkpoint);

    // values is removed only after the commit, so a failed write leaves it in the payload.
    if (payload.contains("values")) {
        payload.attr("pop")("values", py::none());
    }
    // These are the str objects built before the write, holding the path exactly as it was given.
    payload["duckdb_path"] = path_text;
    payload["data_table"] = table_text;
    data.payload = payload;
}

}  // namespace quorvane::ops
