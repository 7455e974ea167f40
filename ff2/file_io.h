#pragma once
// Whole reads and writes at an offset of a table file, past interruptions and short transfers;
// a failure is an Error naming the file and the system's reason.

#include "ff2/error.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

namespace hlff2::detail {

inline std::string SystemText() { return std::strerror(errno); }

// Reads exactly n bytes at offset; a file that ends first is an error.
inline void ReadExactly(int fd, uint8_t* buf, size_t n, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error("Cannot read \"" + path + "\": " + SystemText());
    if (r == 0) throw Error("Unexpected end of \"" + path + "\".");
    done += static_cast<size_t>(r);
  }
}

inline void WriteExactly(int fd, const uint8_t* buf, size_t n, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error("Cannot write \"" + path + "\": " + SystemText());
    done += static_cast<size_t>(r);
  }
}

}  // namespace hlff2::detail
