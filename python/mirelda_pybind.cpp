/*
 * Exposes the numeric core to Python as the _mirelda module: vector sum, named FIFO window buffers
 * with their resets, and averaging by method name with an optional weights list, returning a
 * read-only AverageResult.
 */
#include <quorvane/pybind11.hpp>

#include "mirelda.hpp"

#include <optional>

namespace py = pybind11;

namespace {

// An empty weights list is still weights: only None means none.
quorvane::AverageResult average_wrapper(const std::vector<double>& values,
                                        const std::string& method,
                                        const std::optional<std::vector<double>>& weights) {
    // The pointer into the optional is used only for the length of the call. None becomes nullptr,
    // while an empty list still reaches the core as a weights vector.
    return quorvane::average(values, method, weights ? &*weights : nullptr);
}

}  // namespace

PYBIND11_MODULE(_mirelda, m) {
    m.doc() = "Quorvane algorithms (FIFO, average, vector sum)";

    m.def("vector_sum", &quorvane::vector_sum, "Sum of a vector of doubles");

    m.def("fifo_window_buffer", &quorvane::fifo_window_buffer, py::arg("new_samples"),
          py::arg("window_size"), py::arg("fifo_id") = "default",
          "Update FIFO window and return current buffer");

    py::class_<quorvane::AverageResult>(m, "AverageResult")
        .def_readonly("mean", &quorvane::AverageResult::mean)
        .def_readonly("standard_error", &quorvane::AverageResult::standard_error);

    // Because weights defaults to None, a caller who omits it passes no weights at all rather than
    // an empty list.
    m.def("average", &average_wrapper, py::arg("values"), py::arg("method") = "arithmetic",
          py::arg("weights") = py::none(),
          "Compute mean and standard error for a vector of values");

    m.def("reset_fifo", &quorvane::reset_fifo, py::arg("fifo_id"), "Reset a single FIFO buffer");

    m.def("reset_all_fifos", &quorvane::reset_all_fifos, "Reset all FIFO buffers");
}
