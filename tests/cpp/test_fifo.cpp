// The FIFO sample store: windows, identifiers, resets, and consistent
// snapshots under concurrent use.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "mirelda.hpp"

namespace {

// Copies the double's bytes into an integer, so comparisons see exact bits rather than
// floating-point equality, where a NaN never equals itself and -0.0 equals 0.0.
std::uint64_t Bits(double x) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// The inverse of Bits; it builds NaN values with chosen payloads, which arithmetic cannot reliably
// produce.
double FromBits(std::uint64_t bits) {
    double x = 0.0;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Compared as bit patterns so that NaN payloads and the sign of zero count.
std::vector<std::uint64_t> Bits(const std::vector<double>& values) {
    std::vector<std::uint64_t> bits;
    bits.reserve(values.size());
    for (const double x : values) {
        bits.push_back(Bits(x));
    }
    return bits;
}

// The store is process-wide; start and leave every test with it empty.
class FifoStoreTest : public ::testing::Test {
protected:
    void SetUp() override { quorvane::reset_all_fifos(); }
    void TearDown() override { quorvane::reset_all_fifos(); }
};

// Every step uses the identifier "seq", so the buffer carries over between steps. Window 0 keeps
// everything, and a nonzero window trims the stored buffer to its newest entries even with nothing
// appended. Step 7 trims {7,8,9,10} to {9,10}, and step 9 with window 5 cannot bring back 7 and 8.
TEST_F(FifoStoreTest, KeepsTheNewestSamplesOfEachCallsWindow) {
    struct Step {
        std::vector<double> samples;
        std::uint64_t window;
        std::vector<double> expected;
    };
    const Step steps[] = {
        {{}, 3, {}},
        {{1, 2}, 3, {1, 2}},
        {{3, 4}, 3, {2, 3, 4}},
        {{}, 3, {2, 3, 4}},
        {{5, 6, 7, 8, 9}, 3, {7, 8, 9}},
        {{10}, 0, {7, 8, 9, 10}},
        {{}, 4, {7, 8, 9, 10}},
        // Trimming happens with nothing appended, and what it drops stays gone.
        {{}, 2, {9, 10}},
        {{}, 0, {9, 10}},
        {{}, 5, {9, 10}},
        {{11}, 2, {10, 11}},
        {{12, 13}, 1, {13}},
        {{14, 15, 16}, 0, {13, 14, 15, 16}},
    };
    // Kept from step 1 and checked at the end, so a returned vector must not change when later
    // calls modify the same buffer.
    std::vector<double> first_snapshot;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const std::vector<double> got =
            quorvane::fifo_window_buffer(steps[i].samples, steps[i].window, "seq");
        EXPECT_EQ(got, steps[i].expected);
        if (i == 1) {
            first_snapshot = got;
        }
    }
    EXPECT_EQ(first_snapshot, (std::vector<double>{1, 2})) << "an earlier result changed";
}

// Window sizes are 64-bit; a narrower copy of 2^32 + 1 would keep one sample
// and a signed one of 2^63 would be negative.
TEST_F(FifoStoreTest, LargeWindowSizesKeepEverything) {
    const std::uint64_t windows[] = {
        (std::uint64_t{1} << 32) + 1,
        std::uint64_t{1} << 63,
        std::numeric_limits<std::uint64_t>::max(),
    };
    for (const std::uint64_t window : windows) {
        SCOPED_TRACE("window " + std::to_string(window));
        // A distinct identifier per window keeps the cases apart, because the store persists
        // across loop iterations.
        const std::string id = "large-" + std::to_string(window);
        EXPECT_EQ(quorvane::fifo_window_buffer({1, 2}, window, id), (std::vector<double>{1, 2}));
        EXPECT_EQ(quorvane::fifo_window_buffer({3}, window, id), (std::vector<double>{1, 2, 3}));
    }
}

// Each identifier gets one sample equal to its index. Reading each one back as that index shows
// that all of these name separate buffers: case, leading or trailing spaces, embedded NUL bytes,
// non-UTF-8 bytes, the empty string, and two 1000-byte strings that differ only in their last
// byte.
TEST_F(FifoStoreTest, IdentifiersAreExactByteStrings) {
    const std::string long_id(1000, 'q');
    const std::vector<std::string> ids = {
        "a",
        "A",
        "",
        " a",
        "a ",
        std::string("a\0b", 3),
        std::string("a\0c", 3),
        std::string("\0", 1),
        "\xff\xfe",
        long_id,
        long_id.substr(0, 999) + "r",
    };
    for (std::size_t i = 0; i < ids.size(); ++i) {
        quorvane::fifo_window_buffer({static_cast<double>(i)}, 0, ids[i]);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE("identifier " + std::to_string(i));
        EXPECT_EQ(quorvane::fifo_window_buffer({}, 0, ids[i]),
                  (std::vector<double>{static_cast<double>(i)}));
    }
}

TEST_F(FifoStoreTest, ResetRemovesOnlyTheNamedBuffer) {
    quorvane::fifo_window_buffer({1, 2}, 0, "x");
    quorvane::fifo_window_buffer({3}, 0, "y");
    quorvane::fifo_window_buffer({4}, 0, "");

    quorvane::reset_fifo("x");
    quorvane::reset_fifo("Y");              // case matters: "y" stays
    quorvane::reset_fifo("never created");  // no effect
    // A reset buffer reads as empty, and the next append starts from nothing rather than reviving
    // 1 and 2.
    EXPECT_EQ(quorvane::fifo_window_buffer({}, 0, "x"), std::vector<double>{});
    EXPECT_EQ(quorvane::fifo_window_buffer({5}, 0, "x"), std::vector<double>{5});
    EXPECT_EQ(quorvane::fifo_window_buffer({}, 0, "y"), std::vector<double>{3});
    EXPECT_EQ(quorvane::fifo_window_buffer({}, 0, ""), std::vector<double>{4});

    quorvane::reset_fifo("");
    EXPECT_EQ(quorvane::fifo_window_buffer({}, 0, ""), std::vector<double>{});
    EXPECT_EQ(quorvane::fifo_window_buffer({}, 0, "y"), std::vector<double>{3});
}

TEST_F(FifoStoreTest, ResetAllEmptiesEveryBuffer) {
    const std::vector<std::string> ids = {"p", "q", "", "r"};
    for (const std::string& id : ids) {
        quorvane::fifo_window_buffer({1, 2, 3}, 0, id);
    }
    quorvane::reset_all_fifos();
    // Clearing an already empty store must not fail.
    quorvane::reset_all_fifos();  // on an empty store
    for (const std::string& id : ids) {
        SCOPED_TRACE("identifier \"" + id + "\"");
        EXPECT_EQ(quorvane::fifo_window_buffer({}, 0, id), std::vector<double>{});
        // Getting only {9} back shows no earlier sample survived the reset to be kept by the
        // window of 2.
        EXPECT_EQ(quorvane::fifo_window_buffer({9}, 2, id), std::vector<double>{9});
    }
}

TEST_F(FifoStoreTest, StoresNonFiniteValuesBitForBit) {
    const std::vector<double> samples = {
        FromBits(0x7FF8000000000123u),  // quiet NaN with a payload
        FromBits(0xFFF8000000000000u),  // negative quiet NaN
        FromBits(0x7FF4000000000001u),  // signalling NaN
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        -0.0,
        std::numeric_limits<double>::denorm_min(),
    };
    EXPECT_EQ(Bits(quorvane::fifo_window_buffer(samples, 0, "odd")), Bits(samples));
    const std::vector<double> tail(samples.begin() + 2, samples.end());
    // A window of tail.size(), which is 5, with nothing appended trims the seven stored values to
    // the last five, so trimming must preserve bits as well.
    EXPECT_EQ(Bits(quorvane::fifo_window_buffer({}, tail.size(), "odd")), Bits(tail));
}

// ---- concurrent use ----

constexpr unsigned kThreads = 8;
// Eight threads with 1500 rounds each append 12000 chunks to the shared buffer.
constexpr int kIterations = 1500;
constexpr std::uint64_t kChunk = 3;
constexpr std::uint64_t kSharedWindow = 10;  // not a multiple of kChunk, so windows cut chunks
constexpr std::uint64_t kOwnWindow = 7;

// A sample names its writer, the writer's chunk number and its place in the chunk.
double Encode(std::uint64_t thread, std::uint64_t seq, std::uint64_t pos) {
    // Thread goes in bits 40 and up, seq in bits 8 to 39, pos in bits 0 to 7. For thread 2, seq 5,
    // pos 1 this gives 2*2^40 + 5*256 + 1. With thread below 8 and seq below 1500, the value stays
    // under 2^53, so the double holds it exactly.
    return static_cast<double>((thread << 40) | (seq << 8) | pos);
}

struct Sample {
    std::uint64_t thread;
    std::uint64_t seq;
    std::uint64_t pos;
};

bool Decode(double x, Sample* out) {
    // Before the cast, this rejects NaN, negatives, values of 2^53 or more and non-integers;
    // converting those to uint64 would be undefined or would lose information.
    if (!(x >= 0.0 && x < 9007199254740992.0) ||
        x != static_cast<double>(static_cast<std::uint64_t>(x))) {
        return false;
    }
    const auto bits = static_cast<std::uint64_t>(x);
    *out = {bits >> 40, (bits >> 8) & 0xFFFFFFFFu, bits & 0xFFu};
    // A sample counts only if its writer index and position fit kThreads and kChunk.
    return out->thread < kThreads && out->pos < kChunk;
}

// A window on the shared buffer, returned to `thread` right after it appended
// chunk `seq`, must be: at most kSharedWindow samples; a run of whole chunks,
// except that the oldest may have lost its head if the window is full; every
// writer's chunks numbered consecutively; and the caller's chunk last.
std::string CheckSharedWindow(const std::vector<double>& window, std::uint64_t thread,
                              std::uint64_t seq) {
    const std::size_t n = window.size();
    // Fewer than kChunk samples is also an error, because the caller's own three-sample chunk was
    // just appended.
    if (n > kSharedWindow || n < kChunk) {
        return "window of " + std::to_string(n) + " samples";
    }
    std::array<std::uint64_t, kThreads> last_seq{};
    std::array<bool, kThreads> seen{};
    std::size_t i = 0;
    Sample head{};
    while (i < n) {
        if (!Decode(window[i], &head)) {
            return "undecodable sample at " + std::to_string(i);
        }
        // Trimming drops samples from the front, so only the first sample of a full window may
        // start mid-chunk. Example: four chunks hold 12 samples, and a window of 10 then starts at
        // pos 2 of the oldest chunk. A nonzero pos anywhere else means a chunk was split.
        if (head.pos != 0 && (i != 0 || n != kSharedWindow)) {
            return "chunk cut at " + std::to_string(i);
        }
        // The run goes from head.pos to the chunk's end: one sample for a head cut at pos 2, three
        // for a whole chunk.
        const std::size_t length = static_cast<std::size_t>(kChunk - head.pos);
        if (i + length > n) {
            return "chunk cut at the end";
        }
        for (std::size_t j = 0; j < length; ++j) {
            if (Bits(window[i + j]) != Bits(Encode(head.thread, head.seq, head.pos + j))) {
                return "chunk mixed up at " + std::to_string(i + j);
            }
        }
        // Each writer appends its chunks in order, so its chunks within one window must be
        // numbered consecutively; a gap means a chunk vanished from the middle.
        if (seen[head.thread] && head.seq != last_seq[head.thread] + 1) {
            return "chunks of one writer out of sequence at " + std::to_string(i);
        }
        seen[head.thread] = true;
        last_seq[head.thread] = head.seq;
        i += length;
    }
    // After the loop, head holds the last chunk's first sample. It must be the caller's chunk,
    // starting at pos 0, because the append and the read happen in one call.
    if (head.thread != thread || head.seq != seq || head.pos != 0) {
        return "the caller's chunk is not last";
    }
    return {};
}

struct WorkerReport {
    int failures = 0;
    std::string first;

    // Every failure is counted, but only the first message is kept.
    void Fail(const std::string& what) {
        if (failures++ == 0) {
            first = what;
        }
    }
};

// Each thread appends to one shared buffer and to one buffer of its own,
// resets both now and then, and churns short-lived identifiers so the
// table rehashes while others read.
void StressWorker(unsigned thread, std::atomic<unsigned>* ready, WorkerReport* report) {
    const std::string own_id = "stress-own-" + std::to_string(thread);
    std::deque<double> own_model;
    std::uint64_t shared_seq = 0;

    // Each thread spins until all have checked in, so the loops start together and their calls
    // overlap.
    ready->fetch_add(1);
    while (ready->load() < kThreads) {
        std::this_thread::yield();
    }

    for (int i = 0; i < kIterations; ++i) {
        const auto it = static_cast<std::uint64_t>(i);

        std::vector<double> chunk;
        for (std::uint64_t pos = 0; pos < kChunk; ++pos) {
            chunk.push_back(Encode(thread, shared_seq, pos));
        }
        const std::vector<double> shared =
            quorvane::fifo_window_buffer(chunk, kSharedWindow, "stress-shared");
        const std::string problem = CheckSharedWindow(shared, thread, shared_seq);
        if (!problem.empty()) {
            report->Fail("shared, thread " + std::to_string(thread) + " chunk " +
                         std::to_string(shared_seq) + ": " + problem);
        }
        ++shared_seq;
        // The rule (i + 5*thread) mod 37 spreads shared-buffer resets across threads at different
        // iterations.
        if ((i + static_cast<int>(thread) * 5) % 37 == 0) {
            quorvane::reset_fifo("stress-shared");
        }

        std::vector<double> own;
        // Batches of 1, 2 and 3 samples alternate (it % 3 + 1), so a window of 7 cuts batches at
        // varying places. The deque tracks the window that should result.
        for (std::uint64_t pos = 0; pos <= it % kChunk; ++pos) {
            own.push_back(Encode(thread, it, pos));
            own_model.push_back(own.back());
        }
        while (own_model.size() > kOwnWindow) {
            own_model.pop_front();
        }
        const std::vector<double> own_window =
            quorvane::fifo_window_buffer(own, kOwnWindow, own_id);
        // Only this thread uses own_id, so the returned window must match the model bit for bit.
        if (Bits(own_window) != Bits(std::vector<double>(own_model.begin(), own_model.end()))) {
            report->Fail(own_id + ", iteration " + std::to_string(i) + ": wrong window");
        }
        // Every 53rd iteration clears the buffer and its model together, keeping them in step.
        if (i % 53 == 52) {
            quorvane::reset_fifo(own_id);
            own_model.clear();
        }

        // Each thread cycles through eight temporary identifiers, creating and resetting each
        // within one iteration. The first append must therefore return only the fresh sample;
        // anything else means a reset was lost or identifiers collided.
        const std::string temp_id = own_id + "-temp-" + std::to_string(i % 8);
        const std::vector<double> fresh = {Encode(thread, it, 0)};
        if (Bits(quorvane::fifo_window_buffer(fresh, 0, temp_id)) != Bits(fresh)) {
            report->Fail(temp_id + ", iteration " + std::to_string(i) + ": not a fresh buffer");
        }
        quorvane::reset_fifo(temp_id);
    }
}

// This test uses no fixture, so it clears the store itself. The counter and reports outlive every
// thread, and all threads are joined before the reports are read.
TEST(FifoStoreConcurrency, EveryWindowIsAConsistentSnapshot) {
    quorvane::reset_all_fifos();
    std::atomic<unsigned> ready{0};
    std::array<WorkerReport, kThreads> reports;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back(StressWorker, t, &ready, &reports[t]);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (unsigned t = 0; t < kThreads; ++t) {
        EXPECT_EQ(reports[t].failures, 0) << "thread " << t << ", first: " << reports[t].first;
    }
    quorvane::reset_all_fifos();
}

}  // namespace
