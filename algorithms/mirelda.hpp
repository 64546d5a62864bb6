// The numeric core: sums, means with standard error, and FIFO sample windows.
// Plain C++ with no Python in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {

// The mean of a sample list and the standard error of that mean.
struct AverageResult {
    double mean;
    double standard_error;
};

// Sum in index order, starting from +0.0.
double vector_sum(const std::vector<double>& values);

// Mean by method name: "weighted" (with weights of matching length),
// "harmonic", "geometric", in any letter case; anything else is arithmetic.
// Throws std::invalid_argument for the geometric mean of a value <= 0.
AverageResult average(const std::vector<double>& values, const std::string& method,
                      const std::vector<double>* weights);

// Appends to the FIFO buffer named fifo_id, keeps its newest window_size
// samples (0 keeps all) and returns a copy of the buffer, oldest first.
std::vector<double> fifo_window_buffer(const std::vector<double>& new_samples,
                                       std::uint64_t window_size, const std::string& fifo_id);

void reset_fifo(const std::string& fifo_id);

void reset_all_fifos();

}  // namespace quorvane
