#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace tavo {

// Writes all `size` bytes at `data` to `fd`, going on after short writes and
// interrupted calls. Returns 0, or the errno of the failure that stopped it.
inline int writeAll(int fd, const void* data, std::size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

inline int writeAll(int fd, std::string_view text) noexcept { return writeAll(fd, text.data(), text.size()); }

}  // namespace tavo
