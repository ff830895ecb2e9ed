// SPDX-License-Identifier: MIT
#include "serial/posix_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "serial/read_rule.h"
#include "serial/system_file.h"

namespace veltra {

namespace {

constexpr Clock::time_point kNever = kNoDeadline;

#if defined(CRTSCTS)
constexpr tcflag_t kHwFlow = CRTSCTS;
#else
constexpr tcflag_t kHwFlow = 0;
#endif

struct BaudCode {
  std::uint32_t rate;
  speed_t code;
};

constexpr BaudCode kBauds[] = {
    {50, B50},           {75, B75},         {110, B110},   {134, B134},
    {150, B150},         {200, B200},       {300, B300},   {600, B600},
    {1200, B1200},       {1800, B1800},     {2400, B2400}, {4800, B4800},
#if defined(B7200)
    {7200, B7200},
#endif
    {9600, B9600},
#if defined(B14400)
    {14400, B14400},
#endif
    {19200, B19200},
#if defined(B28800)
    {28800, B28800},
#endif
    {38400, B38400},     {57600, B57600},
#if defined(B76800)
    {76800, B76800},
#endif
    {115200, B115200},   {230400, B230400},
#if defined(B460800)
    {460800, B460800},
#endif
#if defined(B500000)
    {500000, B500000},
#endif
#if defined(B576000)
    {576000, B576000},
#endif
#if defined(B921600)
    {921600, B921600},
#endif
#if defined(B1000000)
    {1000000, B1000000},
#endif
#if defined(B1152000)
    {1152000, B1152000},
#endif
#if defined(B1500000)
    {1500000, B1500000},
#endif
#if defined(B2000000)
    {2000000, B2000000},
#endif
#if defined(B2500000)
    {2500000, B2500000},
#endif
#if defined(B3000000)
    {3000000, B3000000},
#endif
#if defined(B3500000)
    {3500000, B3500000},
#endif
#if defined(B4000000)
    {4000000, B4000000},
#endif
};

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
                           defined(__arm__) || defined(__riscv))
#define VELTRA_HAVE_TERMIOS2 1

// The kernel's termios record in its generic layout, which carries the speed
// as a plain number and so takes rates that have no Bxxx code. glibc's
// <termios.h> and the kernel's <asm/termbits.h> cannot be included together,
// hence the record and its two requests spelled out here. A layout that did
// not match would change the request numbers, so the kernel would refuse
// them rather than misread them.
struct KernelTermios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
static_assert(sizeof(KernelTermios2) == 44);

const unsigned long kTcGets2 = _IOR('T', 0x2A, KernelTermios2);
const unsigned long kTcSets2 = _IOW('T', 0x2B, KernelTermios2);
constexpr tcflag_t kBother = 0010000;  // "speed in c_ospeed", in CBAUD

// Applies `t` as tcsetattr would, with `rate` as the speed of both
// directions (the input speed bits left 0 follow the output speed).
bool SetAnySpeed(int fd, const termios& t, std::uint32_t rate) {
  KernelTermios2 k{};
  if (ioctl(fd, kTcGets2, &k) != 0) return false;
  k.c_iflag = t.c_iflag;
  k.c_oflag = t.c_oflag;
  k.c_cflag = (t.c_cflag & ~(CBAUD | CIBAUD)) | kBother;
  k.c_lflag = t.c_lflag;
  k.c_line = t.c_line;
  std::memcpy(k.c_cc, t.c_cc, sizeof k.c_cc);  // same indices, fewer slots
  k.c_ispeed = rate;
  k.c_ospeed = rate;
  return ioctl(fd, kTcSets2, &k) == 0;
}
#endif

std::uint32_t SpeedOf(int fd, const termios& t) {
#if defined(VELTRA_HAVE_TERMIOS2)
  KernelTermios2 k{};
  if (ioctl(fd, kTcGets2, &k) == 0) return k.c_ospeed;
#else
  (void)fd;
#endif
  const speed_t code = cfgetospeed(&t);
  for (const BaudCode& b : kBauds)
    if (b.code == code) return b.rate;
  return 0;
}

// Nothing is translated, no character is special, the modem status lines do
// not gate anything. VMIN 1 with the non-blocking descriptor makes read()
// answer EAGAIN when there is nothing, so that 0 means only a hang-up.
void MakeRaw(termios& t) {
  cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(INPCK | IXON | IXOFF | IXANY);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~kHwFlow;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

bool IsHangUp(int revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

// The device is gone. Answer no sooner than the call would have ended on
// its own, so that a caller retrying on a timeout keeps its pace; with no
// timeout at all nothing would ever end the wait, so answer now.
bool Gone(Clock::time_point deadline) {
  if (deadline != kNever) std::this_thread::sleep_until(deadline);
  return false;
}

void Release(int fd) {
  ioctl(fd, TIOCNXCL);
  close(fd);
}

int SystemModemLines(int fd, unsigned long request, int* bits) { return ioctl(fd, request, bits); }
#if defined(__linux__)
int SystemGetSerial(int fd, serial_struct* info) { return ioctl(fd, TIOCGSERIAL, info); }
int SystemSetSerial(int fd, serial_struct* info) { return ioctl(fd, TIOCSSERIAL, info); }
#endif

// Puts back what the opener found: the serial flags, then the terminal
// settings. HUPCL goes in with them, so that the last close drops DTR and
// RTS as closing a Windows handle does, whatever the port had before.
void PutBack(int fd, const PosixApi& api, const PosixPort::Found& found) {
#if defined(__linux__)
  if (found.lowLatency == LowLatency::Set) {
    serial_struct now{};
    if (api.GetSerial(fd, &now) == 0) {
      now.flags = found.serial.flags;
      api.SetSerial(fd, &now);
    } else {
      serial_struct was = found.serial;
      api.SetSerial(fd, &was);
    }
  }
#endif
  termios settings = found.settings;
  settings.c_cflag |= HUPCL;
#if defined(VELTRA_HAVE_TERMIOS2)
  // A speed with no Bxxx code would not survive the libc record.
  if ((settings.c_cflag & CBAUD) == kBother && found.speed != 0 &&
      SetAnySpeed(fd, settings, found.speed))
    return;
#endif
  api.TcSetAttr(fd, TCSANOW, &settings);
}

}  // namespace

const PosixApi& SystemPosixApi() {
  static const PosixApi api {
    ::tcgetattr, ::tcsetattr, SystemModemLines,
#if defined(__linux__)
        SystemGetSerial, SystemSetSerial,
#endif
  };
  return api;
}

PosixPort::PosixPort(int fd, const PosixApi& api, const Found& found)
    : fd_(fd), api_(api), found_(found) {
  if (found.modemLines >= 0) {
    dtrControl_ = (found.modemLines & TIOCM_DTR) ? kDcbControlEnable : kDcbControlDisable;
    rtsControl_ = (found.modemLines & TIOCM_RTS) ? kDcbControlEnable : kDcbControlDisable;
  }
}

PosixPort::~PosixPort() {
  PutBack(fd_, api_, found_);
  // Exclusive mode lives on the terminal, not on the descriptor; a
  // pseudo-terminal outlives its slave's close, so clear it explicitly.
  Release(fd_);
}

int PosixPort::WaitFor(short events, Clock::time_point deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != kNever) {
      const auto now = Clock::now();
      if (now >= deadline) return 0;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      ms = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
    }
    pollfd p{fd_, events, 0};
    const int r = poll(&p, 1, ms);
    if (r > 0) return p.revents;
    if (r < 0 && errno != EINTR) return -1;
  }
}

bool PosixPort::GetCommState(Dcb& dcb) {
  termios t{};
  if (api_.TcGetAttr(fd_, &t) != 0) return false;
  dcb.BaudRate = SpeedOf(fd_, t);
  switch (t.c_cflag & CSIZE) {
    case CS5: dcb.ByteSize = 5; break;
    case CS6: dcb.ByteSize = 6; break;
    case CS7: dcb.ByteSize = 7; break;
    default: dcb.ByteSize = 8; break;
  }
  dcb.Parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 1 : 2) : 0;
  dcb.StopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
  std::uint32_t flags = kDcbBinaryOnly;
  if (t.c_iflag & INPCK) flags |= kDcbParity;
  if (t.c_cflag & kHwFlow) flags |= kDcbOutxCtsFlow;
  if (t.c_iflag & IXON) flags |= kDcbOutX;
  if (t.c_iflag & IXOFF) flags |= kDcbInX;
  flags |= dtrControl_ << kDcbDtrControlShift;
  flags |= rtsControl_ << kDcbRtsControlShift;
  dcb.Flags = flags;
  return true;
}

bool PosixPort::SetCommState(const Dcb& dcb) {
  termios t{};
  if (api_.TcGetAttr(fd_, &t) != 0) return false;
  const termios before = t;
  MakeRaw(t);

  tcflag_t size = 0;
  switch (dcb.ByteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
  }
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB)) | size;
  switch (dcb.Parity) {
    case 0: break;
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    default: return false;  // mark and space have no portable setting
  }
  switch (dcb.StopBits) {
    case 0: break;
    case 2: t.c_cflag |= CSTOPB; break;
    default: return false;  // 1.5
  }

  const std::uint32_t dtr = (dcb.Flags >> kDcbDtrControlShift) & 3;
  const std::uint32_t rts = (dcb.Flags >> kDcbRtsControlShift) & 3;
  if (dcb.Flags & kDcbParity) t.c_iflag |= INPCK;
  if ((dcb.Flags & kDcbOutxCtsFlow) || rts == kDcbControlHandshake) t.c_cflag |= kHwFlow;
  if (dcb.Flags & kDcbOutX) t.c_iflag |= IXON;
  if (dcb.Flags & kDcbInX) t.c_iflag |= IXOFF;
  // Whatever ends this process, its last close drops the lines.
  t.c_cflag |= HUPCL;

  if (dcb.BaudRate == 0) return false;  // B0 would mean "hang up"
  const BaudCode* code = nullptr;
  for (const BaudCode& b : kBauds)
    if (b.rate == dcb.BaudRate) code = &b;
#if !defined(VELTRA_HAVE_TERMIOS2)
  if (!code) return false;
#endif
  if (code && (cfsetispeed(&t, code->code) != 0 || cfsetospeed(&t, code->code) != 0)) return false;

    // The driver may take part of a change and still report success (the
    // kernel keeps the speed of a pseudo-terminal but forces it to 8 bits
    // without parity): what it did not take is a refusal, and a refused
    // change is undone as a whole. The kernel record carries a non-standard
    // speed that the libc one would lose.
#if defined(VELTRA_HAVE_TERMIOS2)
  KernelTermios2 saved{};
  const bool haveSaved = ioctl(fd_, kTcGets2, &saved) == 0;
  const auto refuse = [&] {
    if (haveSaved)
      ioctl(fd_, kTcSets2, &saved);
    else
      api_.TcSetAttr(fd_, TCSANOW, &before);
    return false;
  };
  if (!(code ? api_.TcSetAttr(fd_, TCSANOW, &t) == 0 : SetAnySpeed(fd_, t, dcb.BaudRate)))
    return refuse();
#else
  const auto refuse = [&] {
    api_.TcSetAttr(fd_, TCSANOW, &before);
    return false;
  };
  if (api_.TcSetAttr(fd_, TCSANOW, &t) != 0) return refuse();
#endif
  // The framing is what the other end depends on; the speed is the driver's
  // nearest, which it reports.
  termios now{};
  const tcflag_t cmask = CSIZE | PARENB | PARODD | CSTOPB | kHwFlow;
  const tcflag_t imask = INPCK | IXON | IXOFF;
  if (api_.TcGetAttr(fd_, &now) != 0 || (now.c_cflag & cmask) != (t.c_cflag & cmask) ||
      (now.c_iflag & imask) != (t.c_iflag & imask))
    return refuse();

  // A pseudo-terminal has no modem lines: these fail there, harmlessly.
  int clear = 0;
  int set = 0;
  if (dtr == kDcbControlDisable) clear |= TIOCM_DTR;
  if (dtr == kDcbControlEnable) set |= TIOCM_DTR;
  if (rts == kDcbControlDisable) clear |= TIOCM_RTS;
  if (rts == kDcbControlEnable) set |= TIOCM_RTS;
  if (clear) api_.ModemLines(fd_, TIOCMBIC, &clear);
  if (set) api_.ModemLines(fd_, TIOCMBIS, &set);
  dtrControl_ = dtr;
  rtsControl_ = rts;
  return true;
}

bool PosixPort::GetCommTimeouts(CommTimeouts& timeouts) {
  timeouts = timeouts_;
  return true;
}

bool PosixPort::SetCommTimeouts(const CommTimeouts& timeouts) {
  timeouts_ = timeouts;
  return true;
}

bool PosixPort::PurgeComm(std::uint32_t flags) {
  if (flags == 0 || (flags & ~kPurgeAll) != 0) return false;
  const bool rx = flags & (kPurgeRxClear | kPurgeRxAbort);
  const bool tx = flags & (kPurgeTxClear | kPurgeTxAbort);
  return tcflush(fd_, rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH) == 0;
}

bool PosixPort::EscapeCommFunction(EscapeCode code) {
  int bits = 0;
  unsigned long request = 0;
  switch (code) {
    case EscapeCode::SetDtr:
      request = TIOCMBIS;
      bits = TIOCM_DTR;
      break;
    case EscapeCode::ClrDtr:
      request = TIOCMBIC;
      bits = TIOCM_DTR;
      break;
    case EscapeCode::SetRts:
      request = TIOCMBIS;
      bits = TIOCM_RTS;
      break;
    case EscapeCode::ClrRts:
      request = TIOCMBIC;
      bits = TIOCM_RTS;
      break;
    default: return false;
  }
  return api_.ModemLines(fd_, request, &bits) == 0;
}

bool PosixPort::WriteFile(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) {
  written = 0;
  const auto deadline = TotalDeadline(Clock::now(), timeouts_.WriteTotalTimeoutMultiplier,
                                      timeouts_.WriteTotalTimeoutConstant, count);
  bool hangUp = false;
  while (written < count) {
    const ssize_t n = ::write(fd_, data + written, count - written);
    if (n > 0) {
      written += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || hangUp || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const int revents = WaitFor(POLLOUT, deadline);
    if (revents == 0) return true;  // timed out: the count tells how far it got
    if (revents < 0) return false;
    hangUp = IsHangUp(revents);
  }
  return true;
}

namespace {

// The time one byte takes on the line at the port's speed, 10 bit times;
// zero where the speed cannot be learned.
Clock::duration ByteTime(int fd) {
  std::uint32_t rate = 0;
#if defined(VELTRA_HAVE_TERMIOS2)
  KernelTermios2 k{};
  if (ioctl(fd, kTcGets2, &k) == 0) rate = k.c_ospeed;
#endif
  termios t{};
  if (rate == 0 && tcgetattr(fd, &t) == 0) rate = SpeedOf(fd, t);
  if (rate == 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(10'000'000) / rate);
}

}  // namespace

bool PosixPort::ReadFile(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got) {
  got = 0;
  const auto start = Clock::now();
  const ReadRule rule = ReadRuleFor(timeouts_, count, start);
  const bool immediate = rule.immediate;
  const bool firstBytes = rule.firstBytes;
  Clock::time_point lastByte;
  const auto deadline = [&] { return rule.Deadline(got, lastByte); };

  bool hangUp = false;
  // A terminal's read hands over all it holds, up to the count: after a
  // short one, asking again could only answer EAGAIN. A read that may wait
  // begins with the poll for the same reason: just after a request its
  // answer has not come yet. A look at what has come is so one call, bytes
  // or none, and a wait for an answer one poll and one read.
  bool drained = !immediate;
  while (got < count) {
    if (!drained) {
      const ssize_t n = ::read(fd_, buffer + got, count - got);
      if (n > 0) {
        got += static_cast<std::uint32_t>(n);
        lastByte = Clock::now();
        if (firstBytes) return true;
        drained = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // 0 (hung up), EIO (the other side closed), ENODEV (unplugged), ...;
      // or nothing to read after poll() reported a hang-up.
      if (n == 0 || hangUp || (errno != EAGAIN && errno != EWOULDBLOCK)) return Gone(deadline());
    }
    if (immediate) return true;
    // Bytes came and more than one is still wanted: the rest cannot come
    // faster than the line carries them. Waking for each of them would
    // make a babbling line cost a wake-up a byte, so sleep until they could
    // all be there, or the read must end, and take what came then. Nothing
    // at that read means the poll below, which judges the deadline.
    const bool pace = drained && got > 0 && count - got > 1;
    drained = false;
    if (pace) {
      if (const Clock::duration perByte = ByteTime(fd_); perByte > Clock::duration::zero()) {
        std::this_thread::sleep_until(std::min(deadline(), Clock::now() + perByte * (count - got)));
        continue;
      }
    }
    const int revents = WaitFor(POLLIN, deadline());
    if (revents == 0) return true;  // timed out, as Windows does: TRUE, `got` short
    if (revents < 0) return false;
    hangUp = IsHangUp(revents);
  }
  return true;
}

namespace {

#if defined(__linux__)
// The controlling terminal in a /proc/PID/stat (its 7th field, the device
// number as the kernel packs it) and the command in its parentheses; false
// for a process without one, or a record that is cut short.
bool StatTerminal(const std::string& stat, dev_t& rdev, std::string* command = nullptr) {
  const auto open = stat.find('(');
  const auto paren = stat.rfind(')');
  if (open == std::string::npos || paren == std::string::npos || paren < open) return false;
  std::istringstream fields(stat.substr(paren + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  unsigned long ttyNr = 0;
  if (!(fields >> state >> ppid >> pgrp >> session >> ttyNr) || ttyNr == 0) return false;
  rdev = makedev((ttyNr >> 8) & 0xFFF, (ttyNr & 0xFF) | ((ttyNr >> 12) & 0xFFF00));
  if (command) *command = stat.substr(open + 1, paren - open - 1);
  return true;
}

// The controlling terminal, from the kernel's own record of this process:
// no terminal is opened to learn it.
bool ControllingTerminal(dev_t& rdev) {
  std::string stat;
  return ReadSystemFile("/proc/self/stat", stat) && StatTerminal(stat, rdev);
}
#endif

}  // namespace

const char* ConsoleKind(dev_t rdev) {
#if defined(__linux__)
  // Fixed numbers on Linux, whatever the node is called: tty0 to tty63 share
  // major 4 with the UARTs ttyS0 and up, which start at minor 64.
  if (major(rdev) == 4 && minor(rdev) < 64) return "a virtual console";
  if (major(rdev) == 5 && minor(rdev) == 1) return "the system console";
  if (major(rdev) == 5 && minor(rdev) == 2) return "the pseudo-terminal multiplexer";
  return nullptr;
#else
  struct stat st {};
  if (stat("/dev/console", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev)
    return "the system console";
  if (stat("/dev/ptmx", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev)
    return "the pseudo-terminal multiplexer";
  return nullptr;
#endif
}

bool IsOwnTerminal(dev_t rdev) {
  struct stat st {};
  if (stat("/dev/tty", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) return true;
  for (int fd = 0; fd <= 2; ++fd)
    if (isatty(fd) && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) return true;
#if defined(__linux__)
  dev_t controlling = 0;
  if (ControllingTerminal(controlling) && controlling == rdev) return true;
#endif
  return false;
}

std::optional<TerminalHolder> SessionHolding(dev_t rdev, const std::string& proc) {
#if defined(__linux__)
  // Processes end all the time, some between the listing and the read of
  // their stat: those are no holders, and the look goes on past them.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.size() > 18 || pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string stat, command;
    dev_t tty = 0;
    if (!ReadSystemFile(proc + "/" + pid + "/stat", stat) || !StatTerminal(stat, tty, &command))
      continue;
    if (tty == rdev) return TerminalHolder{std::stol(pid), command};
  }
#else
  (void)rdev;
  (void)proc;
#endif
  return std::nullopt;
}

std::unique_ptr<SerialPort> PosixPortOpener::Refuse(OpenError error) {
  lastError_ = std::move(error);
  return nullptr;
}

std::unique_ptr<SerialPort> PosixPortOpener::Open(const std::string& name) {
  lastError_ = {};
  // Decided on the name alone, before anything is opened: a file or a
  // directory is never written to, the user's terminal never changed.
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) return Refuse(ErrnoError(errno));
  if (!S_ISCHR(st.st_mode))
    return Refuse(ErrnoError(S_ISDIR(st.st_mode) ? EISDIR : ENOTTY, OpenErrorKind::NotASerialPort));
  if (IsOwnTerminal(st.st_rdev)) return Refuse(ErrnoError(EBUSY, OpenErrorKind::OwnTerminal));
  if (const auto holder = SessionHolding(st.st_rdev))
    return Refuse(OpenError{OpenErrorKind::SessionTerminal, 0, "",
                            "process " + std::to_string(holder->pid) + " (" + holder->command +
                                ") has it as its controlling terminal"});
  if (ConsoleKind(st.st_rdev)) return Refuse(ErrnoError(ENOTTY, OpenErrorKind::NotASerialPort));

  const int fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Refuse(ErrnoError(errno));
  const auto fail = [&](OpenError error) {
    close(fd);
    return Refuse(std::move(error));
  };
  if (!isatty(fd)) return fail(ErrnoError(ENOTTY, OpenErrorKind::NotASerialPort));
  // The lock is ours alone (another descriptor, even in this process, is
  // refused); exclusive mode keeps out openers that do not lock, and one
  // that is already set means someone else holds the port (root opens
  // through it, so ask rather than rely on the open failing).
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    return fail(ErrnoError(error, error == EWOULDBLOCK ? OpenErrorKind::Busy : KindOfErrno(error)));
  }
#if defined(TIOCGEXCL)
  int excl = 0;
  if (ioctl(fd, TIOCGEXCL, &excl) == 0 && excl != 0) return fail(ErrnoError(EBUSY));
#endif
  if (ioctl(fd, TIOCEXCL) != 0) return fail(ErrnoError(errno));

  PosixPort::Found found;
  if (api_.TcGetAttr(fd, &found.settings) != 0) {
    const int error = errno;
    Release(fd);
    return Refuse(ErrnoError(error));
  }
  found.speed = SpeedOf(fd, found.settings);
  termios t = found.settings;
  MakeRaw(t);
  if (api_.TcSetAttr(fd, TCSANOW, &t) != 0) {
    const int error = errno;
    api_.TcSetAttr(fd, TCSANOW, &found.settings);  // it may have taken part
    Release(fd);
    return Refuse(ErrnoError(error));
  }
  int lines = 0;
  if (api_.ModemLines(fd, TIOCMGET, &lines) == 0) found.modemLines = lines;

#if defined(__linux__)
  // USB adapters hold what they receive for their latency timer (16 ms on
  // FTDI chips) unless asked for low latency; any user who has the port
  // open may ask. A port that cannot (a pseudo-terminal, most UARTs) is
  // used as it is.
  serial_struct info{};
  if (api_.GetSerial(fd, &info) != 0) {
    found.lowLatency = LowLatency::Refused;
  } else if (info.flags & ASYNC_LOW_LATENCY) {
    found.lowLatency = LowLatency::AlreadyOn;
  } else {
    serial_struct want = info;
    want.flags |= ASYNC_LOW_LATENCY;
    if (api_.SetSerial(fd, &want) == 0) {
      found.lowLatency = LowLatency::Set;
      found.serial = info;
    } else {
      found.lowLatency = LowLatency::Refused;
    }
  }
#endif
  return std::make_unique<PosixPort>(fd, api_, found);
}

}  // namespace veltra
