// The pipeline ops of _orvistel.
#pragma once

#include "op_interface.hpp"

#include <initializer_list>
#include <vector>

namespace quorvane::ops {

// Samples from one payload value, read leniently: a value that is not a
// number or a collection of numbers gives an empty list. Python errors raised
// while the value is iterated propagate.
std::vector<double> to_double_list(const pybind11::handle& value);

// to_double_list of the first key the payload holds; empty when none is held.
std::vector<double> values_from_payload(pybind11::dict payload,
                                        std::initializer_list<const char*> keys);

void fifo_window_buffer_op(pipeline::Data& data);
void average_op(pipeline::Data& data);
void csv_sink_op(pipeline::Data& data);

}  // namespace quorvane::ops
