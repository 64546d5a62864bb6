/*
 * Computes sums, several kinds of mean with a standard error, and named windows of samples that
 * persist between calls. average lowercases the method name and hands the values to one mean
 * helper in the anonymous namespace. It then measures the spread of the values about that mean
 * with a single unweighted formula, whichever method was used. fifo_window_buffer, reset_fifo and
 * reset_all_fifos share one map of buffers keyed by id, and each of them holds one mutex for its
 * whole call.
 */
#include "mirelda.hpp"

#include <cctype>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace quorvane {
namespace {

// Each shared object that links this library gets its own store and mutex.
std::unordered_map<std::string, std::vector<double>> g_fifo_store;
// Guards every access to g_fifo_store, because callers on different threads may name the same
// buffer.
std::mutex g_mutex;

std::string lower_case_copy(const std::string& text) {
    std::string lowered = text;
    for (char& c : lowered) {
        // The char is cast to unsigned char first, because passing a negative char value to
        // std::tolower is undefined behaviour.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lowered;
}

double arithmetic_mean(const std::vector<double>& values, double n) {
    return vector_sum(values) / n;
}

double weighted_mean(const std::vector<double>& values, const std::vector<double>& weights) {
    const double weight_sum = vector_sum(weights);
    // Weights that sum to zero, such as {1, -1}, yield a mean of 0 instead of a division by zero.
    if (weight_sum == 0.0) {
        return 0.0;
    }
    double weighted_sum = 0.0;
    // The loop runs over values.size() and indexes weights with it, so average calls this only
    // when both vectors have the same length.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double product = weights[i] * values[i];
        weighted_sum += product;
    }
    return weighted_sum / weight_sum;
}

// Zeros are left out of the reciprocal sum but still count in n.
double harmonic_mean(const std::vector<double>& values, double n) {
    double reciprocal_sum = 0.0;
    for (const double x : values) {
        if (x != 0.0) {
            reciprocal_sum += 1.0 / x;
        }
    }
    // For example, {2, 0, 4} with n = 3 gives a reciprocal sum of 0.75 and a mean of 3 / 0.75 = 4.
    // All-zero input returns 0.
    return reciprocal_sum == 0.0 ? 0.0 : n / reciprocal_sum;
}

double geometric_mean(const std::vector<double>& values, double n) {
    double log_sum = 0.0;
    for (const double x : values) {
        if (x <= 0.0) {
            throw std::invalid_argument("geometric mean is only defined for positive values");
        }
        log_sum += std::log(x);
    }
    // The exponential of the mean logarithm equals the nth root of the product without forming the
    // product itself. For example, {2, 8} gives exp(ln 16 / 2) = 4.
    return std::exp(log_sum / n);
}

// Population standard error about the given mean, unweighted for every method.
double standard_error(const std::vector<double>& values, double mean, double n) {
    double squares = 0.0;
    for (const double x : values) {
        const double deviation = x - mean;
        squares += deviation * deviation;
    }
    // This is the population deviation divided by sqrt(n). For example, {1, 3} about a mean of 2
    // gives squares = 2, then 2 / 2 / 2 = 0.5, and sqrt(0.5) ≈ 0.707.
    return std::sqrt((squares / n) / n);
}

}  // namespace

double vector_sum(const std::vector<double>& values) {
    double sum = 0.0;
    for (const double x : values) {
        sum += x;
    }
    return sum;
}

AverageResult average(const std::vector<double>& values, const std::string& method,
                      const std::vector<double>* weights) {
    if (values.empty()) {
        // Empty input returns before the method is examined, so even "geometric" does not throw
        // here.
        return {0.0, 0.0};
    }
    const double n = static_cast<double>(values.size());
    const std::string name = lower_case_copy(method);

    double mean = 0.0;
    // The method "weighted" with null weights or weights of the wrong length falls through the
    // later checks to the arithmetic mean.
    if (weights != nullptr && name == "weighted" && weights->size() == values.size()) {
        mean = weighted_mean(values, *weights);
    } else if (name == "harmonic") {
        mean = harmonic_mean(values, n);
    } else if (name == "geometric") {
        mean = geometric_mean(values, n);
    } else {
        mean = arithmetic_mean(values, n);
    }
    return {mean, standard_error(values, mean, n)};
}

std::vector<double> fifo_window_buffer(const std::vector<double>& new_samples,
                                       std::uint64_t window_size, const std::string& fifo_id) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    // operator[] creates an empty buffer for an id not seen before.
    std::vector<double>& buffer = g_fifo_store[fifo_id];
    buffer.insert(buffer.end(), new_samples.begin(), new_samples.end());
    // For example, a buffer of 3 plus 4 new samples with window_size 5 holds 7, so the 2 oldest
    // are erased. A window_size of 0 skips trimming.
    if (window_size != 0 && buffer.size() > window_size) {
        const auto excess = static_cast<std::ptrdiff_t>(buffer.size() - window_size);
        buffer.erase(buffer.begin(), buffer.begin() + excess);
    }
    // The return value is a copy made under the lock, so later calls do not change what the caller
    // holds.
    return buffer;
}

void reset_fifo(const std::string& fifo_id) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_fifo_store.erase(fifo_id);
}

void reset_all_fifos() {
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_fifo_store.clear();
}

}  // namespace quorvane
