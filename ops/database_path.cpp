#include "database_path.hpp"

#include <duckdb.hpp>
#include <duckdb/common/local_file_system.hpp>
#include <duckdb/main/database_path_and_type.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace fs = std::filesystem;

namespace quorvane::ops {
namespace {

std::string without_type_prefix(std::string path) {
    std::string database_type;
    duckdb::DBPathAndType::ExtractExtensionPrefix(path, database_type);
    return path;
}

// The file DuckDB opens for this text: DuckDB's own handling of a
// "duckdb:" type prefix, a leading "~" and the "file:" URI forms, in the order
// in which DuckDB applies them.
std::string file_duckdb_opens(const std::string& path) {
    return duckdb::LocalFileSystem::NormalizeLocalPath(
        duckdb::FileSystem::ExpandPath(without_type_prefix(path), nullptr));
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the kernel lists a record lock taken through this descriptor:
// DuckDB locks its database file through the descriptor it keeps open, with
// a POSIX or an open-file-description lock. A flock is someone else's.
bool holds_a_record_lock(const fs::path& descriptor) {
    std::ifstream info("/proc/self/fdinfo" / descriptor.filename());
    std::string line;
    while (std::getline(info, line)) {
        if (std::string_view(line).substr(0, 5) != "lock:") {
            continue;
        }
        // "lock:\t1: POSIX  ADVISORY  WRITE <pid> <device>:<inode> <start> <end>"
        std::istringstream fields(line.substr(5));
        std::string ordinal;
        std::string kind;
        fields >> ordinal >> kind;
        if (kind == "POSIX" || kind == "OFDLCK") {
            return true;
        }
    }
    return false;
}

// Whether one of this process's own descriptors holds a lock on the file at
// `path`. The descriptors are compared by what stat reports through them,
// which matches stat of the path on every file system (btrfs subvolumes and
// overlays report other device numbers in the global lock table), and the
// file itself is never opened: closing any descriptor of a file drops every
// POSIX lock that the process holds on it, another engine's included. A
// missing file or an unreadable /proc counts as not held.
bool locked_by_this_process(const std::string& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        return false;
    }
    std::error_code error;
    for (fs::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
         entry.increment(error)) {
        struct stat target {};
        if (::stat(entry->path().c_str(), &target) == 0 && same_file(target, file) &&
            holds_a_record_lock(entry->path())) {
            return true;
        }
    }
    return false;
}

}  // namespace

void check_database_path(const char* op, const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument(std::string(op) + ": the database path holds a NUL byte");
    }
    if (locked_by_this_process(file_duckdb_opens(path))) {
        throw std::runtime_error(
            std::string(op) +
            " failed: the database file is already open in this process: " + path);
    }
}

void check_backed_by_database_file(const char* op, duckdb::Connection& connection,
                                   const std::string& path) {
    if (duckdb::DBConfig::IsInMemoryDatabase(without_type_prefix(path).c_str())) {
        return;
    }
    const auto result = connection.Query(
        "SELECT path FROM duckdb_databases() WHERE database_name = current_database()");
    if (result->HasError()) {
        throw std::runtime_error(std::string(op) + " failed: " + result->GetError());
    }
    if (result->GetValue(0, 0).IsNull()) {
        throw std::runtime_error(std::string(op) +
                                 " failed: the file is not a DuckDB database: " + path);
    }
}

}  // namespace quorvane::ops
