#pragma once
// The one loop that writes a buffer whole to a descriptor: a short write goes on where it stopped
// and an interrupted one is tried again. False with errno set when the system refuses (EIO for a
// write that takes nothing).

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace hl::platform {

inline bool WriteAll(int fd, const void* data, size_t size) {
  const char* from = static_cast<const char*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, from + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace hl::platform
