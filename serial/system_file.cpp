// SPDX-License-Identifier: MIT
#include "serial/system_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace veltra {

bool ReadSystemFd(int fd, std::string& text, std::size_t limit) {
  text.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      errno = EFBIG;
      return false;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

bool ReadSystemFile(const std::string& path, std::string& text, std::size_t limit) {
  text.clear();
  // O_NONBLOCK: a FIFO put where a file was expected opens at once, and is
  // then refused as no regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = false;
  if (fstat(fd, &st) == 0) {
    if (S_ISREG(st.st_mode))
      ok = ReadSystemFd(fd, text, limit);
    else
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  if (!ok) text.clear();
  return ok;
}

std::string SystemFileLine(const std::string& path) {
  std::string text;
  if (!ReadSystemFile(path, text)) return "";
  const auto end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

bool Vanished(int error) {
  // ENOENT: the entry is gone; ESRCH: its process ended after the open;
  // ENODEV, ENXIO: the device behind a /sys attribute was taken away.
  return error == ENOENT || error == ESRCH || error == ENODEV || error == ENXIO;
}

}  // namespace veltra
