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
#include <utility>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace quorvane::ops {
namespace {

// Writers of this package hold the lock for one append only; a lock held
// this long belongs to someone else.
constexpr auto kLockTimeout = 5s;
constexpr auto kLongestPause = 20ms;

// Read access lets the call see how the file ends; a file that may be written
// but not read is appended to all the same.
int open_for_append(const std::string& path) {
    constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC;
    const int fd = ::open(path.c_str(), O_RDWR | kFlags, 0666);
    if (fd >= 0 || errno != EACCES) {
        return fd;
    }
    return ::open(path.c_str(), O_WRONLY | kFlags, 0666);
}

// The file's descriptor for one call; closing it releases the call's lock.
class AppendDescriptor {
public:
    explicit AppendDescriptor(const std::string& path) : fd_(open_for_append(path)) {}
    AppendDescriptor(AppendDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    AppendDescriptor(const AppendDescriptor&) = delete;
    AppendDescriptor& operator=(const AppendDescriptor&) = delete;
    AppendDescriptor& operator=(AppendDescriptor&&) = delete;
    ~AppendDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool is_open() const { return fd_ >= 0; }
    int get() const { return fd_; }

    // Whether the close succeeded; a failing close may have lost written bytes.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// What stands at the path must be a regular file, or nothing: asked before the
// open, which would block on a pipe.
void check_regular_or_missing(const fs::path& path) {
    const fs::file_status status = fs::status(path);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        static_cast<void>(fs::file_size(path));  // throws the library's own error for it
    }
}

[[noreturn]] void throw_lock_timeout(const std::string& path) {
    throw std::runtime_error("csv_sink_op: timed out waiting for another writer's lock on file: " +
                             path);
}

// Polls rather than blocks, so that a lock that is never released cannot
// hang the interpreter, whose lock the op holds throughout.
void lock_exclusively(int fd, const std::string& path, Clock::time_point deadline) {
    auto pause = 1ms;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return;  // a file system without flock: append as writers that don't lock do
        }
        if (Clock::now() >= deadline) {
            throw_lock_timeout(path);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPause);
    }
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct LockedFile {
    AppendDescriptor descriptor;
    off_t size;
};

// The locked descriptor of the file that the path names once the lock is
// held. While this call waits, the holder may delete the file, rotate it away
// or put another in its place; the row belongs in the file named now, so the
// call opens and locks again, within the one deadline.
LockedFile open_locked(const std::string& path, Clock::time_point deadline) {
    const fs::path file(path);
    while (true) {
        std::error_code ignored;
        fs::create_directories(file.parent_path(), ignored);  // a failure shows at the open
        check_regular_or_missing(file);
        AppendDescriptor descriptor(path);
        if (!descriptor.is_open()) {
            throw std::runtime_error("csv_sink_op: failed to open file: " + path);
        }
        lock_exclusively(descriptor.get(), path, deadline);
        // Nothing is written to a file whose size is unknown.
        struct stat opened {};
        if (::fstat(descriptor.get(), &opened) != 0) {
            throw std::runtime_error("csv_sink_op: failed to open file: " + path);
        }
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0 && same_file(opened, named)) {
            return {std::move(descriptor), opened.st_size};
        }
        if (Clock::now() >= deadline) {
            throw_lock_timeout(path);
        }
    }
}

// Whether the file's last line lacks its line break. A file that can't be read
// counts as ending in one.
bool ends_unterminated(int fd, off_t size) {
    char last = '\n';
    return size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

off_t size_of(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_size : -1;
}

// Linux serialises a zero-length write with the other writes to the file, so
// once it returns, a write that was being copied into the file has finished.
bool await_write_in_flight(int fd) { return ::write(fd, "", 0) == 0; }

struct FileEnd {
    off_t size;
    bool unterminated;
};

// How the file ends once no write is in flight. The kernel raises a file's
// size page by page while it copies one write, so a program that appends
// whole lines without the lock can show a last byte from the middle of its
// line; the call's own append lands after that whole line. The call's
// deadline bounds the wait beside a program that keeps appending pieces of a
// line; there, and where the end can't be made to settle, the last byte seen
// decides.
FileEnd settled_end(int fd, off_t size, Clock::time_point deadline) {
    bool unterminated = ends_unterminated(fd, size);
    while (unterminated && Clock::now() < deadline) {
        const off_t settled = await_write_in_flight(fd) ? size_of(fd) : -1;
        if (settled <= size) {
            break;
        }
        size = settled;
        unterminated = ends_unterminated(fd, size);
    }
    return {size, unterminated};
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
    const auto deadline = Clock::now() + kLockTimeout;
    LockedFile file = open_locked(path, deadline);
    const int fd = file.descriptor.get();
    off_t start = file.size;
    std::string text;
    if (start == 0) {
        text = header + line;
    } else {
        const FileEnd end = settled_end(fd, start, deadline);
        start = end.size;
        // A torn or unterminated last line would swallow the row; the line
        // break is this call's own and is taken back with the rest.
        text = end.unterminated ? "\n" + line : line;
    }
    const std::size_t written = write_all(fd, text);
    if (written < text.size()) {
        throw_write_failure(path, take_back_append(fd, start, written));
    }
    if (!file.descriptor.close()) {
        // The bytes may or may not have reached the file, and without the
        // descriptor they can no longer be taken back safely.
        throw_write_failure(path, false);
    }
}

}  // namespace quorvane::ops
