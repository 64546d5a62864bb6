#include <quorvane/pybind11.hpp>

#include "csv_file.hpp"
#include "orvistel_ops.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace quorvane::ops {
namespace {

constexpr std::string_view kCsvScheme = "csv://";

std::string target_from_payload(const py::dict& payload) {
    if (payload.contains("handleUri")) {
        return payload["handleUri"].cast<std::string>();
    }
    if (payload.contains("handle")) {
        return payload["handle"].cast<std::string>();
    }
    if (payload.contains("csvPath")) {
        return std::string(kCsvScheme) + payload["csvPath"].cast<std::string>();
    }
    return {};
}

bool is_csv_target(const std::string& target) {
    return target.compare(0, kCsvScheme.size(), kCsvScheme) == 0;
}

// A dict is the row itself; anything else is converted as dict() would, and
// a value that dict() refuses yields no row.
std::optional<py::dict> as_row(const py::object& value) {
    try {
        return py::dict(value);
    } catch (const py::error_already_set&) {
        return std::nullopt;
    }
}

py::dict built_row(const py::dict& payload) {
    py::dict row;
    if (payload.contains("data")) {
        row["value"] = payload["data"];
    } else if (payload.contains("mean")) {
        row["mean"] = payload["mean"];
        if (payload.contains("se")) {
            row["se"] = payload["se"];
        }
    }
    return row;
}

py::dict row_from_payload(const py::dict& payload) {
    for (const char* key : {"data", "stats"}) {
        if (payload.contains(key)) {
            if (auto row = as_row(payload[key])) {
                return std::move(*row);
            }
        }
    }
    return built_row(payload);
}

// Fields holding a separator, a quote or a line break are quoted as in
// RFC 4180, so that they read back as one field; all others stay as they are.
void append_field(std::string& text, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        text += field;
        return;
    }
    text += '"';
    for (const char c : field) {
        text += c;
        if (c == '"') {
            text += '"';
        }
    }
    text += '"';
}

// A line of one empty field is written as "", since an empty line reads back
// as no record at all.
void append_line(std::string& text, const std::vector<std::string>& fields) {
    if (fields.size() == 1 && fields.front().empty()) {
        text += "\"\"\n";
        return;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        append_field(text, fields[i]);
    }
    text += '\n';
}

std::vector<std::string> row_keys(const py::dict& row) {
    std::vector<std::string> keys;
    keys.reserve(row.size());
    for (const auto& item : row) {
        keys.push_back(item.first.cast<std::string>());
    }
    return keys;
}

// The value is fetched from the dict itself, under the whole key: neither a
// subclass's item access nor its __missing__ runs, so the row stays unchanged.
py::object value_under(const py::dict& row, const std::string& key) {
    const py::str name(key.data(), key.size());
    PyObject* value = PyDict_GetItemWithError(row.ptr(), name.ptr());
    if (value == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_KeyError, name.ptr());
        }
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

std::string value_text(const py::dict& row, const std::string& key) {
    const py::object value = value_under(row, key);
    if (PyUnicode_Check(value.ptr())) {
        return value.cast<std::string>();
    }
    return py::str(value).cast<std::string>();
}

struct Lines {
    std::string header;
    std::string values;
};

// Both lines are rendered before anything is created or opened, so that a row
// that cannot be rendered leaves the file system as it was; whether the
// header is due is known only once the file is locked.
Lines render_lines(const py::dict& row) {
    const std::vector<std::string> keys = row_keys(row);
    std::vector<std::string> values;
    values.reserve(keys.size());
    for (const std::string& key : keys) {
        values.push_back(value_text(row, key));
    }
    Lines lines;
    append_line(lines.header, keys);
    append_line(lines.values, values);
    return lines;
}

void append_row(const std::string& path, const py::dict& row) {
    if (path.find('\0') != std::string::npos) {
        // The file system would read the path only up to the NUL.
        throw std::invalid_argument("csv_sink_op: the file path holds a NUL byte");
    }
    const Lines lines = render_lines(row);
    append_csv_lines(path, lines.header, lines.values);
}

}  // namespace

void csv_sink_op(pipeline::Data& data) {
    const auto payload = py::reinterpret_borrow<py::dict>(data.payload);
    const std::string target = target_from_payload(payload);
    // Built first, so that a target that is not UTF-8 fails before any write.
    const py::object status = py::str("handled via ") + py::str(target);
    if (is_csv_target(target)) {
        const py::dict row = row_from_payload(payload);
        if (!row.empty()) {
            append_row(target.substr(kCsvScheme.size()), row);
        }
    }
    payload["status"] = status;
}

}  // namespace quorvane::ops
