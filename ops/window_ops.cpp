#include <quorvane/pybind11.hpp>

#include <pybind11/gil_safe_call_once.h>

#include "mirelda.hpp"
#include "orvistel_ops.hpp"

#include <optional>
#include <string>

namespace py = pybind11;

namespace quorvane::ops {
namespace {

// Only a conversion refusal is absorbed here; Python errors propagate.
template <typename T>
std::optional<T> try_cast(const py::handle& value) {
    try {
        return value.cast<T>();
    } catch (const py::cast_error&) {
        return std::nullopt;
    }
}

// The window size is read leniently: anything unusable, or negative, is 0.
std::uint64_t window_size_from_payload(const py::dict& payload) {
    std::optional<int> size;
    for (const char* key : {"windowSize", "window_size"}) {
        const py::str name(key);
        if (payload.contains(name)) {
            size = try_cast<int>(payload[name]);
            break;
        }
    }
    return size && *size > 0 ? static_cast<std::uint64_t>(*size) : 0;
}

// A text read strictly from the first key present; `fallback` when none is.
std::string text_from_payload(const py::dict& payload, std::initializer_list<const char*> keys,
                              const char* fallback) {
    for (const char* key : keys) {
        const py::str name(key);
        if (payload.contains(name)) {
            return payload[name].cast<std::string>();
        }
    }
    return fallback;
}

// The keys the average op writes, made once: every call then reuses the same
// str objects and their cached hashes. Never freed, like the module itself.
struct AverageKeys {
    py::str stats{"stats"};
    py::str mean{"mean"};
    py::str se{"se"};
    py::str standard_error{"standardError"};
};

const AverageKeys& average_keys() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<AverageKeys> storage;
    return storage.call_once_and_store_result([] { return AverageKeys{}; }).get_stored();
}

}  // namespace

std::vector<double> to_double_list(const py::handle& value) {
    if (!value || value.is_none()) {
        return {};
    }
    if (auto samples = try_cast<std::vector<double>>(value)) {
        return std::move(*samples);
    }
    if (auto sample = try_cast<double>(value)) {
        return {*sample};
    }
    return {};
}

// The dict is taken by value on purpose: a handle holds its own counted
// reference to the payload for the call; the entries are never copied.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::vector<double> values_from_payload(py::dict payload, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const py::str name(key);
        if (payload.contains(name)) {
            return to_double_list(payload[name]);
        }
    }
    return {};
}

void fifo_window_buffer_op(pipeline::Data& data) {
    const auto payload = py::reinterpret_borrow<py::dict>(data.payload);
    const std::vector<double> samples =
        values_from_payload(payload, {"sampleChunk", "values", "data"});
    const std::uint64_t window_size = window_size_from_payload(payload);
    const std::string fifo_id = text_from_payload(payload, {"fifoId"}, "default");
    payload["window"] = py::cast(quorvane::fifo_window_buffer(samples, window_size, fifo_id));
}

void average_op(pipeline::Data& data) {
    const auto payload = py::reinterpret_borrow<py::dict>(data.payload);
    std::vector<double> values = values_from_payload(payload, {"window", "values"});
    if (values.empty() && payload.contains("data")) {
        values = to_double_list(payload["data"]);
    }
    const std::string method = text_from_payload(payload, {"averageMethod", "mode"}, "arithmetic");
    const AverageResult result = quorvane::average(values, method, nullptr);

    const AverageKeys& key = average_keys();
    py::dict stats;
    stats[key.mean] = result.mean;
    stats[key.se] = result.standard_error;
    stats[key.standard_error] = result.standard_error;
    payload[key.stats] = stats;
    payload[key.mean] = result.mean;
    payload[key.se] = result.standard_error;
    payload[key.standard_error] = result.standard_error;
}

}  // namespace quorvane::ops
