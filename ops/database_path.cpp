#include "database_path.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvane::ops {
namespace {

// The kernel's lock table names a file as "MAJOR:MINOR:INODE", the device
// numbers in hex.
std::string lock_table_file_name(const struct stat& status) {
    char name[64];
    std::snprintf(name, sizeof name, "%02x:%02x:%lu", major(status.st_dev), minor(status.st_dev),
                  static_cast<unsigned long>(status.st_ino));
    return name;
}

// Whether /proc/locks lists a lock of this process on the file at `path`.
// The table is read instead of trying the file: closing any descriptor of a
// file drops every POSIX lock that the process holds on it, another engine's
// included. A missing file or an unreadable table counts as not held.
bool locked_by_this_process(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return false;
    }
    const std::string file = lock_table_file_name(status);
    const std::string owner = std::to_string(::getpid());
    std::ifstream table("/proc/locks");
    std::string line;
    while (std::getline(table, line)) {
        // "<id>: [->] <kind> <mode> <access> <pid> <file> <start> <end>"
        std::istringstream fields(line);
        std::string id, kind, mode, access, pid, locked_file;
        fields >> id >> kind;
        if (kind == "->") {
            continue;  // a waiter, which holds nothing yet
        }
        fields >> mode >> access >> pid >> locked_file;
        if (pid == owner && locked_file == file) {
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
    if (locked_by_this_process(path)) {
        throw std::runtime_error(
            std::string(op) +
            " failed: the database file is already open in this process: " + path);
    }
}

}  // namespace quorvane::ops
