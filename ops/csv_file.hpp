// Appending one call's lines to a CSV file beside other writers of the file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace quorvane::ops {

// Appends `header` and then `line` when the file is missing or empty, and
// `line` alone otherwise, on a line of its own, creating the file and its
// missing directories. Writers of this package take turns through an exclusive
// flock on the file, so each decides on the header and appends in one step, to
// the file that the path names once the lock is held; programs that don't
// lock are not held up. A lock held elsewhere is waited for a few seconds at
// most, and a failed write takes back the bytes it appended where nothing
// follows them. Failures throw: std::filesystem::filesystem_error when the
// path names something other than a regular file, std::runtime_error
// beginning "csv_sink_op: " otherwise.
void append_csv_lines(const std::string& path, const std::string& header, const std::string& line);

// Takes back the `written` bytes that a call appended through `fd` at offset
// `start`, but only while nothing follows them: bytes of any other writer
// stay. Whether the file is now as it was before the call.
bool take_back_append(int fd, off_t start, std::size_t written);

}  // namespace quorvane::ops
