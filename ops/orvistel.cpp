/*
 * Defines the _orvistel extension module; importing it registers three pipeline ops with the
 * tavrel host through its registration capsule, in the listed order.
 */
#include <quorvane/pybind11.hpp>

#include "op_registration.hpp"
#include "orvistel_ops.hpp"

PYBIND11_MODULE(_orvistel, m) {
    m.doc() =
        "Quorvane pipeline ops for the tavrel host engine, registered through its "
        "capsule (register_cpp_op)";
    quorvane::ops::register_ops_with_host({
        {"fifo_window_buffer", &quorvane::ops::fifo_window_buffer_op},
        {"average", &quorvane::ops::average_op},
        {"csv_sink", &quorvane::ops::csv_sink_op},
    });
}
