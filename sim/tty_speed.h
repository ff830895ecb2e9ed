// SPDX-License-Identifier: MIT
// The speed a host has set on a terminal (a pseudo-terminal's slave side),
// read and set as a number through the kernel's own termios record, so that
// rates without a Bxxx code (56000) are handled too. glibc's <termios.h>
// and <asm/termbits.h> do not go together, hence the layout spelled out.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

namespace veltra::sim {

struct KernelTermios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};
static_assert(sizeof(KernelTermios2) == 44);

inline constexpr unsigned long kGetTermios2 = _IOR('T', 0x2A, KernelTermios2);
inline constexpr unsigned long kSetTermios2 = _IOW('T', 0x2B, KernelTermios2);
inline constexpr tcflag_t kCbaud = 0010017;   // CBAUD
inline constexpr tcflag_t kBother = 0010000;  // BOTHER: the speed as a number

// The output speed set on `fd`, 0 where it cannot be read.
inline unsigned TtySpeed(int fd) {
  KernelTermios2 k{};
  if (::ioctl(fd, kGetTermios2, &k) == 0) return k.c_ospeed;
  return 0;
}

// Sets both speeds of `fd` to `baud`; false where the kernel refuses. A
// speed with a Bxxx code is set as that code, as programs that read the
// speed with cfgetospeed() (Wine's serial port among them) expect.
inline bool SetTtySpeed(int fd, unsigned baud) {
  speed_t code = 0;
  switch (baud) {
    case 2400: code = B2400; break;
    case 4800: code = B4800; break;
    case 9600: code = B9600; break;
    case 19200: code = B19200; break;
    case 38400: code = B38400; break;
    case 57600: code = B57600; break;
    case 115200: code = B115200; break;
    default: break;
  }
  if (code != 0) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;
    ::cfsetispeed(&t, code);
    ::cfsetospeed(&t, code);
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
  }
  KernelTermios2 k{};
  if (::ioctl(fd, kGetTermios2, &k) != 0) return false;
  k.c_cflag = (k.c_cflag & ~kCbaud) | kBother;
  k.c_cflag &= ~(kCbaud << 16);  // the input speed follows the output's
  k.c_ispeed = k.c_ospeed = baud;
  return ::ioctl(fd, kSetTermios2, &k) == 0;
}

}  // namespace veltra::sim
