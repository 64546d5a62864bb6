#include "csv_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quorvane::ops {
namespace {

// Writers of this package hold the lock for one append only; a lock held
// this long belongs to someone else.
constexpr auto kLockTimeout = 5s;
constexpr auto kLongestPause = 20ms;

// The file's descriptor for one call; closing it releases the call's lock.
class AppendDescriptor {
public:
    explicit AppendDescriptor(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {}
    AppendDescriptor(const AppendDescriptor&) = delete;
    AppendDescriptor& operator=(const AppendDescriptor&) = delete;
    ~AppendDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool is_open() const { return fd_ >= 0; }
    int get() const { return fd_; }

    // Whether the close succeeded; a failing close may have lost written bytes.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// What stands at the path must be a regular file, or nothing: asked before the
// open, which would block on a pipe.
void check_regular_or_missing(const fs::path& path) {
    if (fs::exists(fs::status(path))) {
        static_cast<void>(fs::file_size(path));
    }
}

// Polls rather than blocks, so that a lock that is never released cannot
// hang the interpreter, whose lock the op holds throughout.
void lock_exclusively(int fd, const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
    auto pause = 1ms;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return;  // a file system without flock: append as writers that don't lock do
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error(
                "csv_sink_op: timed out waiting for another writer's lock on file: " + path);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPause);
    }
}

off_t size_of(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_size : -1;
}

// How many bytes of `text` reached the file: all of them, unless a write failed.
std::size_t write_all(int fd, std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    return written;
}

[[noreturn]] void throw_write_failure(const std::string& path, bool restored) {
    std::string message = "csv_sink_op: failed to write file: " + path;
    if (!restored) {
        message += "; the file could not be restored to its former length";
    }
    throw std::runtime_error(message);
}

}  // namespace

// A program that doesn't lock may still append between the size check and the
// cut; only writers of this package are kept out, by the lock.
bool take_back_append(int fd, off_t start, std::size_t written) {
    if (written == 0) {
        return true;
    }
    return size_of(fd) == start + static_cast<off_t>(written) && ::ftruncate(fd, start) == 0;
}

void append_csv_lines(const std::string& path, const std::string& header, const std::string& line) {
    const fs::path file(path);
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);  // a failure shows at the open
    check_regular_or_missing(file);
    AppendDescriptor descriptor(path);
    if (!descriptor.is_open()) {
        throw std::runtime_error("csv_sink_op: failed to open file: " + path);
    }
    lock_exclusively(descriptor.get(), path);

    const off_t start = size_of(descriptor.get());
    if (start < 0) {  // nothing is written to a file whose size is unknown
        throw std::runtime_error("csv_sink_op: failed to open file: " + path);
    }
    const std::string text = start == 0 ? header + line : line;
    const std::size_t written = write_all(descriptor.get(), text);
    if (written < text.size()) {
        throw_write_failure(path, take_back_append(descriptor.get(), start, written));
    }
    if (!descriptor.close()) {
        // The bytes may or may not have reached the file, and without the
        // descriptor they can no longer be taken back safely.
        throw_write_failure(path, false);
    }
}

}  // namespace quorvane::ops
