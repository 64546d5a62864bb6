// Sums and means of the numeric core, checked bit for bit against plain
// serial loops written here and against hand-computed values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mirelda.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwo53 = 9007199254740992.0;  // 2^53: adding 1.0 rounds back down

std::uint64_t Bits(double x) {
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof x, "double is not 64 bits");
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

std::string Describe(double x) {
    std::ostringstream out;
    // Seventeen significant digits are enough to round-trip any double, and the raw bits are
    // printed as well, so two near-equal values in a failure message can still be told apart.
    out.precision(17);
    out << x << " (bits 0x" << std::hex << Bits(x) << ")";
    return out.str();
}

// Identical bit patterns, except that any NaN matches any NaN.
::testing::AssertionResult SameDouble(const char* actual_expr, const char* expected_expr,
                                      double actual, double expected) {
    // Any NaN matches any NaN, because the sign and payload of a NaN are not part of what these
    // tests fix.
    if (std::isnan(actual) && std::isnan(expected)) {
        return ::testing::AssertionSuccess();
    }
    // Bits are compared rather than values with ==, so -0.0 does not match 0.0. Several cases rely
    // on this to demand a result of +0.0.
    if (!std::isnan(actual) && !std::isnan(expected) && Bits(actual) == Bits(expected)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << actual_expr << " is " << Describe(actual) << ", expected " << expected_expr << " = "
           << Describe(expected);
}

#define EXPECT_SAME_DOUBLE(actual, expected) EXPECT_PRED_FORMAT2(SameDouble, actual, expected)

// ---- Reference: the plain serial loops the core is expected to match. ----

double RefSum(const std::vector<double>& values) {
    // Starts from +0.0 and adds strictly from left to right. Because 0.0 + -0.0 is +0.0, an input
    // made only of negative zeros sums to +0.0.
    double s = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        s = s + values[i];
    }
    return s;
}

enum class Kind { Arithmetic, Weighted, Harmonic, Geometric };

const char* MethodName(Kind kind) {
    switch (kind) {
        case Kind::Arithmetic:
            return "arithmetic";
        case Kind::Weighted:
            return "weighted";
        case Kind::Harmonic:
            return "harmonic";
        case Kind::Geometric:
            return "geometric";
    }
    return "";
}

// Callers pass no value <= 0 for Kind::Geometric.
quorvane::AverageResult RefAverage(Kind kind, const std::vector<double>& values,
                                   const std::vector<double>* weights) {
    // Empty input returns {0, 0} before weights are read, so a null weights pointer is fine in
    // that case.
    if (values.empty()) {
        return {0.0, 0.0};
    }
    const double n = static_cast<double>(values.size());
    double mean = 0.0;
    switch (kind) {
        case Kind::Arithmetic:
            mean = RefSum(values) / n;
            break;
        // Callers pass weights at least as long as values. The weights are summed first, then the
        // products, each in its own serial loop.
        case Kind::Weighted: {
            double sw = 0.0;
            for (std::size_t i = 0; i < weights->size(); ++i) {
                sw = sw + (*weights)[i];
            }
            double swx = 0.0;
            for (std::size_t i = 0; i < values.size(); ++i) {
                // Each product is rounded to a double before it is added; a fused multiply-add
                // would keep the low bits that this step drops.
                const double product = (*weights)[i] * values[i];
                swx = swx + product;
            }
            // A weight sum of exactly zero, of either sign, gives +0 instead of a division. For
            // example, weights {1, -1} give 0 rather than (1 - 3) / 0.
            mean = sw == 0.0 ? 0.0 : swx / sw;
            break;
        }
        case Kind::Harmonic: {
            double r = 0.0;
            for (std::size_t i = 0; i < values.size(); ++i) {
                // Zeros are skipped in the reciprocal sum but still counted in n: {0, 2} gives r =
                // 0.5 and a mean of 2 / 0.5 = 4.
                if (values[i] != 0.0) {
                    r = r + 1.0 / values[i];
                }
            }
            // r is zero both for all-zero input and for reciprocals that cancel, such as {2, -2};
            // either way the mean is 0.
            mean = r == 0.0 ? 0.0 : n / r;
            break;
        }
        case Kind::Geometric: {
            double l = 0.0;
            for (std::size_t i = 0; i < values.size(); ++i) {
                // The mean of the logs is exponentiated. A value of zero or below would give -inf
                // or NaN here, hence the caller precondition.
                l = l + std::log(values[i]);
            }
            mean = std::exp(l / n);
            break;
        }
    }
    // The spread is taken around whichever mean was chosen, and the result is sqrt((ss / n) / n).
    // For {1, 2, 3, 4} with mean 2.5, ss = 5, so sqrt(5 / 4 / 4) = 0.5590169943749475.
    double ss = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double d = values[i] - mean;
        ss = ss + d * d;
    }
    return {mean, std::sqrt((ss / n) / n)};
}

// ---- vector_sum ----

struct SumCase {
    const char* label;
    std::vector<double> values;
    double expected;
};

// gtest prints a parameter through this, so a failing case is shown by its label rather than by
// its bytes.
void PrintTo(const SumCase& c, std::ostream* out) { *out << c.label; }

class VectorSumTest : public ::testing::TestWithParam<SumCase> {};

TEST_P(VectorSumTest, MatchesSerialLoop) {
    const SumCase& c = GetParam();
    // The result must match both the hand-written constant and the reference loop, so a mistyped
    // constant fails as well.
    const double actual = quorvane::vector_sum(c.values);
    EXPECT_SAME_DOUBLE(actual, c.expected);
    EXPECT_SAME_DOUBLE(actual, RefSum(c.values));
}

// Each case pins down a consequence of serial order. In overflow_before_cancel, 1e308 + 1e308
// overflows before -1e308 arrives, while cancel_before_overflow stays finite. In tenths_forward,
// 0.1 + 0.2 rounds to 0.30000000000000004, and adding 0.3 gives 0.6000000000000001.
const SumCase kSumCases[] = {
    {"empty", {}, 0.0},
    {"negative_zero_alone", {-0.0}, 0.0},
    {"negative_zeros", {-0.0, -0.0, -0.0}, 0.0},
    {"exact_cancellation_is_positive_zero", {-5.0, 5.0}, 0.0},
    {"negative_total", {-1.0, -2.0}, -3.0},
    {"overflow_before_cancel", {1e308, 1e308, -1e308}, kInf},
    {"cancel_before_overflow", {1e308, -1e308, 1e308}, 1e308},
    {"small_terms_absorbed", {1.0, 1e100, 1.0, -1e100}, 0.0},
    {"ties_round_to_even_each_step", {kTwo53, 1.0, 1.0}, kTwo53},
    {"small_terms_first", {1.0, 1.0, kTwo53}, kTwo53 + 2.0},
    // Long enough that a pairwise or unrolled sum would group the ones.
    {"eight_absorbed_ones", {kTwo53, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, kTwo53},
    {"tenths_forward", {0.1, 0.2, 0.3}, 0.6000000000000001},
    {"tenths_backward", {0.3, 0.2, 0.1}, 0.6},
    {"infinity_plus_finite", {kInf, 1.0}, kInf},
    {"opposite_infinities", {kInf, -kInf}, kNaN},
    {"opposite_infinities_apart", {-kInf, 1.0, kInf}, kNaN},
    {"nan_alone", {kNaN}, kNaN},
    {"nan_last", {1.0, 2.0, kNaN}, kNaN},
    {"nan_then_overflow", {kNaN, 1e308, 1e308}, kNaN},
};

// Test names are taken from the labels, so each label must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, VectorSumTest, ::testing::ValuesIn(kSumCases),
                         [](const ::testing::TestParamInfo<SumCase>& param_info) {
                             return std::string(param_info.param.label);
                         });

// Splits [begin, end) at its midpoint and adds the two halves; the range must be non-empty. For
// {kTwo53, 1, 1} it adds kTwo53 to (1 + 1) = 2, which gives kTwo53 + 2, whereas the serial sum
// stays at kTwo53.
double PairwiseSum(const std::vector<double>& v, std::size_t begin, std::size_t end) {
    if (end - begin == 1) {
        return v[begin];
    }
    const std::size_t mid = begin + (end - begin) / 2;
    return PairwiseSum(v, begin, mid) + PairwiseSum(v, mid, end);
}

// Each input gives a different answer under pairwise or reversed summation,
// so only a strictly serial sum can pass.
TEST(VectorSumOrder, OnlyTheSerialOrderGivesTheseResults) {
    const std::vector<std::vector<double>> inputs = {
        {1e308, 1e308, -1e308},
        {1.0, 1e100, 1.0, -1e100},
        {kTwo53, 1.0, 1.0},
        {kTwo53, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0},
    };
    for (const auto& v : inputs) {
        SCOPED_TRACE(Describe(v.front()) + " first, " + std::to_string(v.size()) + " values");
        const std::vector<double> reversed(v.rbegin(), v.rend());
        const double serial = RefSum(v);
        // This guard fails only if an input gives the serial answer under both other orders. Each
        // input must therefore differ from pairwise or reversed summation, or from both.
        ASSERT_FALSE(Bits(serial) == Bits(PairwiseSum(v, 0, v.size())) &&
                     Bits(serial) == Bits(RefSum(reversed)))
            << "input does not tell the orders apart";
        EXPECT_SAME_DOUBLE(quorvane::vector_sum(v), serial);
        // The reversed input is checked against the serial sum of the reversed order, not against
        // the forward result.
        EXPECT_SAME_DOUBLE(quorvane::vector_sum(reversed), RefSum(reversed));
    }
}

// ---- average: known results ----

struct AverageCase {
    const char* label;
    Kind kind;
    std::vector<double> values;
    std::optional<std::vector<double>> weights;
    double mean;
    double standard_error;
    // 0 demands the exact bits; otherwise a relative tolerance for results
    // that go through log and exp.
    double tolerance = 0.0;
};

void PrintTo(const AverageCase& c, std::ostream* out) { *out << c.label; }

void ExpectClose(double actual, double expected, double tolerance) {
    // NaN and infinite expectations fall back to exact bits, because a relative tolerance around
    // them would itself be NaN or infinite.
    if (tolerance == 0.0 || std::isnan(expected) || std::isinf(expected)) {
        EXPECT_SAME_DOUBLE(actual, expected);
    } else {
        EXPECT_NEAR(actual, expected, tolerance * std::fabs(expected));
    }
}

class AverageTest : public ::testing::TestWithParam<AverageCase> {};

TEST_P(AverageTest, MatchesExpectedAndReference) {
    const AverageCase& c = GetParam();
    // An absent optional is passed as nullptr, and an engaged one, even if empty, as a pointer.
    const std::vector<double>* weights = c.weights ? &*c.weights : nullptr;
    const quorvane::AverageResult actual = quorvane::average(c.values, MethodName(c.kind), weights);

    ExpectClose(actual.mean, c.mean, c.tolerance);
    ExpectClose(actual.standard_error, c.standard_error, c.tolerance);

    const quorvane::AverageResult ref = RefAverage(c.kind, c.values, weights);
    // The reference is compared bit for bit, even in cases whose hand-computed values are checked
    // only to a tolerance.
    EXPECT_SAME_DOUBLE(actual.mean, ref.mean);
    EXPECT_SAME_DOUBLE(actual.standard_error, ref.standard_error);
}

const double kNearOne = 1.0 + 1.0 / 134217728.0;  // 1 + 2^-27; its square is inexact

// The special values follow from the reference steps. In arithmetic_infinity the mean is inf, and
// inf - inf gives a NaN spread. In harmonic_positive_infinity, 1/inf = 0 leaves r at zero, so the
// mean is 0 and (inf - 0)^2 makes the error infinite. In weighted_zero_weight, sw = 1 and swx = 1
// give a mean of 1, and ss = 4 gives sqrt(4 / 2 / 2) = 1.
const AverageCase kAverageCases[] = {
    {"arithmetic_one_to_four", Kind::Arithmetic, {1, 2, 3, 4}, {}, 2.5, 0.5590169943749475},
    // Both results here change if the mean is taken as sum * (1/n) or the
    // standard error as sqrt(ss / (n * n)), sqrt(ss / n) / sqrt(n) or sqrt(ss) / n.
    {"arithmetic_division_order",
     Kind::Arithmetic,
     {1.4, 2, 5, 13, 6},
     {},
     5.4799999999999995,
     1.852652152995807},
    {"arithmetic_single", Kind::Arithmetic, {7.25}, {}, 7.25, 0.0},
    {"arithmetic_single_negative", Kind::Arithmetic, {-3.5}, {}, -3.5, 0.0},
    {"arithmetic_negative_zeros", Kind::Arithmetic, {-0.0, -0.0}, {}, 0.0, 0.0},
    {"arithmetic_infinity", Kind::Arithmetic, {kInf, 1}, {}, kInf, kNaN},
    {"arithmetic_serial_overflow", Kind::Arithmetic, {1e308, 1e308, -1e308}, {}, kInf, kInf},
    {"arithmetic_nan", Kind::Arithmetic, {1, kNaN, 3}, {}, kNaN, kNaN},

    {"harmonic_zero_skipped_but_counted", Kind::Harmonic, {0, 2}, {}, 4.0, 2.23606797749979},
    {"harmonic_only_zeros", Kind::Harmonic, {0.0, -0.0}, {}, 0.0, 0.0},
    {"harmonic_reciprocals_cancel", Kind::Harmonic, {2, -2}, {}, 0.0, 1.4142135623730951},
    {"harmonic_positive_infinity", Kind::Harmonic, {kInf}, {}, 0.0, kInf},
    {"harmonic_negative_infinity", Kind::Harmonic, {-kInf}, {}, 0.0, kInf},
    {"harmonic_negatives", Kind::Harmonic, {-1, -4}, {}, -1.6, 1.2369316876852983},
    // n / r rounds away from 49, so a shortcut for one value would show.
    {"harmonic_single_inexact", Kind::Harmonic, {49}, {}, 49.00000000000001, 7.105427357601002e-15},
    // Changes under 1 / (r / n) or a reversed reciprocal sum.
    {"harmonic_division_order",
     Kind::Harmonic,
     {4.25, 29, 28, 1.2, 7.5, 3},
     {},
     3.7371741072637197,
     5.888542593692333},
    {"harmonic_nan", Kind::Harmonic, {2, kNaN}, {}, kNaN, kNaN},

    {"geometric_one_four", Kind::Geometric, {1, 4}, {}, 2.0, 1.118033988749895, 1e-15},
    {"geometric_mixed",
     Kind::Geometric,
     {5, 0.25, 20, 2.5},
     {},
     2.811706625951745,
     4.379537353286888,
     1e-15},
    {"geometric_nan", Kind::Geometric, {2, kNaN, 8}, {}, kNaN, kNaN},
    {"geometric_infinity", Kind::Geometric, {kInf}, {}, kInf, kNaN},

    {"weighted_basic",
     Kind::Weighted,
     {1, 2, 3},
     std::vector<double>{1, 1, 2},
     2.25,
     0.4930066485916347},
    {"weighted_zero_weight", Kind::Weighted, {1, 3}, std::vector<double>{1, 0}, 1.0, 1.0},
    // A weight sum of zero gives +0, not (-2) / 0.
    {"weighted_weights_cancel",
     Kind::Weighted,
     {1, 3},
     std::vector<double>{1, -1},
     0.0,
     1.5811388300841898},
    {"weighted_all_zero",
     Kind::Weighted,
     {5, 6},
     std::vector<double>{0.0, -0.0},
     0.0,
     3.905124837953327},
    // Changes under sum * (1 / sw) or normalising the weights first.
    {"weighted_division_order",
     Kind::Weighted,
     {7, 4, 29, 14},
     std::vector<double>{0.5, 6, 0.4, 1},
     6.7215189873417724,
     5.899105966987033},
    // A fused multiply-add would keep the 2^-54 that rounding the product drops.
    {"weighted_products_rounded",
     Kind::Weighted,
     {1, kNearOne},
     std::vector<double>{-1, kNearOne},
     2.0,
     0.7071067785523695},
};

// Test names come from the labels, as in the vector_sum suite.
INSTANTIATE_TEST_SUITE_P(Cases, AverageTest, ::testing::ValuesIn(kAverageCases),
                         [](const ::testing::TestParamInfo<AverageCase>& param_info) {
                             return std::string(param_info.param.label);
                         });

// A long series of mixed magnitudes, where any reordering or contraction of
// the loops would show in the last bits.
TEST(AverageSeries, LongMixedMagnitudesMatchReference) {
    std::vector<double> values;
    std::vector<double> weights;
    // A fixed starting state makes the series the same on every run.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    auto next_unit = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        // Shifting right by 11 leaves 53 bits, and dividing by 2^53 maps them into [0, 1) exactly.
        return static_cast<double>(state >> 11) / 9007199254740992.0;  // [0, 1)
    };
    for (int i = 0; i < 1000; ++i) {
        // floor of a value in [0, 12) is 0 to 11, so the magnitudes run from 10^-3 to 10^8.
        const double magnitude = std::pow(10.0, std::floor(next_unit() * 12.0) - 3.0);
        // Adding 1e-3 keeps every value strictly positive, so the geometric method never throws on
        // this series.
        values.push_back((next_unit() + 1e-3) * magnitude);
        // The weights fall in [-1, 3), so some are negative and partial weight sums can cancel.
        weights.push_back(next_unit() * 4.0 - 1.0);
    }

    EXPECT_SAME_DOUBLE(quorvane::vector_sum(values), RefSum(values));
    for (const Kind kind : {Kind::Arithmetic, Kind::Weighted, Kind::Harmonic, Kind::Geometric}) {
        SCOPED_TRACE(MethodName(kind));
        const quorvane::AverageResult actual =
            quorvane::average(values, MethodName(kind), &weights);
        const quorvane::AverageResult ref = RefAverage(kind, values, &weights);
        EXPECT_SAME_DOUBLE(actual.mean, ref.mean);
        EXPECT_SAME_DOUBLE(actual.standard_error, ref.standard_error);
    }
}

// ---- average: choosing the method ----

// Data on which all four means differ, so the result names the method used.
class MethodSelectionTest : public ::testing::Test {
protected:
    const std::vector<double> values_{1, 2, 4};
    const std::vector<double> weights_{3, 1, 1};
    // Neither of these lists has the same length as values_. With them, "weighted" falls back to
    // arithmetic in the selection table below.
    const std::vector<double> short_weights_{3, 1};
    const std::vector<double> long_weights_{3, 1, 1, 1};
};

TEST_F(MethodSelectionTest, DataTellsTheMethodsApart) {
    std::vector<std::uint64_t> means;
    for (const Kind kind : {Kind::Arithmetic, Kind::Weighted, Kind::Harmonic, Kind::Geometric}) {
        // Every method's mean must differ in bits, so the selection test cannot pass by picking
        // the wrong method. Here they are 7/3 (arithmetic), 9/5 (weighted), 3/1.75 (harmonic) and
        // 2 (geometric).
        const double mean = RefAverage(kind, values_, &weights_).mean;
        for (const std::uint64_t seen : means) {
            ASSERT_NE(seen, Bits(mean)) << MethodName(kind);
        }
        means.push_back(Bits(mean));
    }
}

TEST_F(MethodSelectionTest, NameAndWeightsChooseTheMethod) {
    struct Selection {
        std::string method;
        const std::vector<double>* weights;
        Kind expected;
    };
    // Matching ignores case but nothing else: a leading or trailing space, a newline, a NUL, an
    // extra suffix or a non-ASCII letter all fall back to arithmetic. "weighted" also falls back
    // to arithmetic without weights of the same length as the values, while harmonic and geometric
    // ignore the weights.
    const Selection selections[] = {
        {"weighted", &weights_, Kind::Weighted},
        {"WEIGHTED", &weights_, Kind::Weighted},
        {"WeIgHtEd", &weights_, Kind::Weighted},
        {"weighted", nullptr, Kind::Arithmetic},
        {"weighted", &short_weights_, Kind::Arithmetic},
        {"weighted", &long_weights_, Kind::Arithmetic},
        {" weighted", &weights_, Kind::Arithmetic},
        {"weighted ", &weights_, Kind::Arithmetic},
        {"harmonic", nullptr, Kind::Harmonic},
        {"Harmonic", nullptr, Kind::Harmonic},
        {"HARMONIC", nullptr, Kind::Harmonic},
        {"harmonic", &weights_, Kind::Harmonic},
        {"harmonic", &short_weights_, Kind::Harmonic},
        {" harmonic", nullptr, Kind::Arithmetic},
        {"harmonic\n", nullptr, Kind::Arithmetic},
        {std::string("harmonic\0", 9), nullptr, Kind::Arithmetic},
        {"harmonics", nullptr, Kind::Arithmetic},
        {"geometric", nullptr, Kind::Geometric},
        {"GEOMETRIC", &weights_, Kind::Geometric},
        {"geometric_", nullptr, Kind::Arithmetic},
        {"arithmetic", &weights_, Kind::Arithmetic},
        {"ARITHMETIC", nullptr, Kind::Arithmetic},
        {"", nullptr, Kind::Arithmetic},
        {"median", nullptr, Kind::Arithmetic},
        {"h\xC3\xA4rmonic", nullptr, Kind::Arithmetic},
    };
    for (const Selection& s : selections) {
        SCOPED_TRACE("method \"" + s.method + "\", " +
                     (s.weights == nullptr ? std::string("no weights")
                                           : std::to_string(s.weights->size()) + " weights"));
        const quorvane::AverageResult actual = quorvane::average(values_, s.method, s.weights);
        // The expectation always uses weights_, which only the weighted reference reads.
        const quorvane::AverageResult expected = RefAverage(s.expected, values_, &weights_);
        EXPECT_SAME_DOUBLE(actual.mean, expected.mean) << "expected " << MethodName(s.expected);
        EXPECT_SAME_DOUBLE(actual.standard_error, expected.standard_error);
    }
}

// Empty input returns at once, before the name or weights are looked at, so
// even a geometric mean cannot throw.
TEST_F(MethodSelectionTest, EmptyValuesGiveZerosForAnyMethod) {
    const std::vector<double> empty;
    const std::vector<double> no_weights;
    // Covers each method, an unknown name, and weights that are missing, empty or of the wrong
    // length.
    const std::pair<std::string, const std::vector<double>*> calls[] = {
        {"arithmetic", nullptr},  {"weighted", &weights_},     {"weighted", &no_weights},
        {"weighted", nullptr},    {"harmonic", nullptr},       {"geometric", nullptr},
        {"GEOMETRIC", &weights_}, {"no such method", nullptr},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE("method \"" + call.first + "\"");
        // Starts as NaN, so that if the call throws, the zero checks below fail too instead of
        // passing on default zeros.
        quorvane::AverageResult result{kNaN, kNaN};
        EXPECT_NO_THROW(result = quorvane::average(empty, call.first, call.second));
        EXPECT_SAME_DOUBLE(result.mean, 0.0);
        EXPECT_SAME_DOUBLE(result.standard_error, 0.0);
    }
}

// ---- average: geometric domain ----

TEST(GeometricDomain, RejectsAnyValueAtOrBelowZero) {
    // Zero of either sign, negatives, -inf and the smallest negative subnormal must each be
    // refused, even after a NaN or after valid values.
    const std::vector<std::vector<double>> inputs = {
        {0.0},
        {-0.0},
        {-3.0},
        {-kInf},
        {2.0, 8.0, 0.0},
        {2.0, -0.0, 8.0},
        {kNaN, -3.0},
        {kNaN, -0.0},
        {1.0, kNaN, -kInf},
        {-std::numeric_limits<double>::denorm_min(), 1.0},
    };
    for (const std::string method : {"geometric", "Geometric", "GEOMETRIC"}) {
        for (const auto& values : inputs) {
            SCOPED_TRACE(method + ", " + std::to_string(values.size()) + " values starting " +
                         Describe(values.front()) + ", ending " + Describe(values.back()));
            try {
                quorvane::average(values, method, nullptr);
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                // The message is compared exactly, so a change to its wording breaks this test.
                EXPECT_STREQ(e.what(), "geometric mean is only defined for positive values");
            } catch (...) {
                ADD_FAILURE() << "exception of the wrong type";
            }
        }
    }
}

TEST(GeometricDomain, TinyPositiveValuesAreAccepted) {
    // The smallest positive subnormal is above zero and its log is finite, so it passes the domain
    // check and must match the reference in every bit.
    const std::vector<double> values = {std::numeric_limits<double>::denorm_min(), 1.0};
    quorvane::AverageResult result{};
    ASSERT_NO_THROW(result = quorvane::average(values, "geometric", nullptr));
    const quorvane::AverageResult ref = RefAverage(Kind::Geometric, values, nullptr);
    EXPECT_SAME_DOUBLE(result.mean, ref.mean);
    EXPECT_SAME_DOUBLE(result.standard_error, ref.standard_error);
}

}  // namespace
