// SPDX-License-Identifier: MIT
// The serial port over a POSIX terminal device (termios).
//
// The descriptor stays non-blocking; every wait is a poll() on it with the
// nearest deadline of the running call, measured on the monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>
#include <termios.h>

#include "platform/clock.h"
#include "serial/serial_port.h"

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace veltra {

// The system calls through which the backend reads and changes what it must
// put back at close, replaceable so that a test can play a USB adapter or a
// driver that refuses. Each returns what the system call does (0 or -1 with
// errno).
struct PosixApi {
  int (*TcGetAttr)(int fd, termios* settings);
  int (*TcSetAttr)(int fd, int when, const termios* settings);
  // TIOCMGET, TIOCMBIS and TIOCMBIC on the modem lines.
  int (*ModemLines)(int fd, unsigned long request, int* bits);
#if defined(__linux__)
  int (*GetSerial)(int fd, serial_struct* info);  // TIOCGSERIAL
  int (*SetSerial)(int fd, serial_struct* info);  // TIOCSSERIAL
#endif
};

// The real ones.
const PosixApi& SystemPosixApi();

// What became of the request for low latency made at open.
enum class LowLatency {
  Unsupported,  // no such request on this system
  Refused,      // the port does not take it (a pseudo-terminal, most UARTs)
  AlreadyOn,    // nothing changed
  Set,          // turned on, and turned off again at close
};

class PosixPort : public SerialPort {
 public:
  // What the port was like before the opener touched it, put back at close.
  struct Found {
    termios settings{};
    std::uint32_t speed = 0;  // as the kernel has it, which may have no Bxxx code
    int modemLines = -1;      // TIOCM_* bits, -1 when the port has none
    LowLatency lowLatency = LowLatency::Unsupported;
#if defined(__linux__)
    serial_struct serial{};  // as it was, when lowLatency is Set
#endif
  };

  // Takes over `fd`: an open, locked terminal already put in raw mode.
  PosixPort(int fd, const PosixApi& api, const Found& found);
  ~PosixPort() override;

  LowLatency LowLatencyState() const { return found_.lowLatency; }
  PosixPort(const PosixPort&) = delete;
  PosixPort& operator=(const PosixPort&) = delete;

  // Flags reports fBinary, fParity (INPCK), fOutxCtsFlow (CRTSCTS), fOutX /
  // fInX (IXON / IXOFF), and for fDtrControl / fRtsControl the value last
  // given to SetCommState; until then ENABLE or DISABLE as the line stood
  // when the port was opened (ENABLE where the port has no lines: the
  // kernel raises both when it opens a port, as the Windows default does),
  // so that giving the record back unchanged moves no line.
  bool GetCommState(Dcb& dcb) override;
  // Takes 5 to 8 data bits, no/odd/even parity, one or two stop bits and any
  // speed the driver accepts (Linux: non-standard ones too); fParity, CTS
  // flow (fOutxCtsFlow or RTS_CONTROL_HANDSHAKE), fOutX and fInX. Every other
  // flag is left out: the line stays raw. A control mode of DISABLE drops its
  // line at once, ENABLE raises it, the handshake/toggle modes leave it
  // alone; whatever the mode, the last close drops both (HUPCL), as closing
  // a Windows handle does, even when the process is killed; a pseudo-terminal
  // has no such lines, which is ignored. False, with the line left as it
  // was, when the line did not take the settings.
  bool SetCommState(const Dcb& dcb) override;
  bool GetCommTimeouts(CommTimeouts& timeouts) override;
  bool SetCommTimeouts(const CommTimeouts& timeouts) override;
  bool PurgeComm(std::uint32_t flags) override;
  // False when the line cannot be driven (e.g. on a pseudo-terminal).
  bool EscapeCommFunction(EscapeCode code) override;
  // True with `written` < count when the write timeout passed first; false
  // when the device is gone.
  bool WriteFile(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override;
  // True when the count arrived or a timeout ended the read. False when the
  // device is gone; that answer comes only once the read's own timeout has
  // passed, so a caller that retries keeps its pace instead of spinning.
  bool ReadFile(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got) override;

 private:
  // Blocks until `events` or `deadline` (Clock::time_point::max() = none);
  // returns the revents seen, 0 on timeout, -1 on a poll failure.
  int WaitFor(short events, Clock::time_point deadline);

  int fd_;
  const PosixApi& api_;
  Found found_;
  CommTimeouts timeouts_{};
  std::uint32_t dtrControl_ = 1;  // DTR_CONTROL_ENABLE
  std::uint32_t rtsControl_ = 1;  // RTS_CONTROL_ENABLE
};

class PosixPortOpener : public PortOpener {
 public:
  PosixPortOpener() : api_(SystemPosixApi()) {}
  explicit PosixPortOpener(const PosixApi& api) : api_(api) {}

  // `name` is the device path, used unchanged. nullptr, with the reason in
  // LastError(), when it cannot be opened, is no terminal, is the terminal
  // this program runs in, or is held by another opener (this process
  // included). Only a character device is ever opened; the program's own
  // terminal is not. After the open it saves the terminal settings, makes the
  // line raw and asks for low latency (best effort).
  std::unique_ptr<SerialPort> Open(const std::string& name) override;

 private:
  std::unique_ptr<SerialPort> Refuse(OpenError error);

  const PosixApi& api_;
};

// What the device node `rdev` is when it is a terminal but no line to a
// device: "the system console", "a virtual console" or "the pseudo-terminal
// multiplexer"; nullptr for any other node. Settings and bytes meant for a
// device would land on someone's screen, or on a new pseudo-terminal.
const char* ConsoleKind(dev_t rdev);

// Whether the device node `st_rdev` is the terminal this program runs in:
// /dev/tty, the terminal of standard input, output or error, or the
// controlling terminal.
bool IsOwnTerminal(dev_t rdev);

// A process that has the terminal `rdev` as its controlling terminal (its
// id and command), as `ps -t` finds them: on Linux the tty field of each
// /proc/PID/stat below `proc`. A pseudo-terminal whose name another program
// has since been given is such a terminal, and so is a getty's line. Empty
// when there is none, or where the system does not tell.
struct TerminalHolder {
  long pid = 0;
  std::string command;
};
std::optional<TerminalHolder> SessionHolding(dev_t rdev, const std::string& proc = "/proc");

}  // namespace veltra
