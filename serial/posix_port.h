// The serial port over a POSIX terminal device (termios).
//
// The descriptor stays non-blocking; every wait is a poll() on it with the
// nearest deadline of the running call, measured on the monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "serial/serial_port.h"

namespace veltra {

class PosixPort : public SerialPort {
 public:
  // Takes over `fd`: an open, locked terminal already put in raw mode.
  explicit PosixPort(int fd) : fd_(fd) {}
  ~PosixPort() override;
  PosixPort(const PosixPort&) = delete;
  PosixPort& operator=(const PosixPort&) = delete;

  // Flags reports fBinary, fParity (INPCK), fOutxCtsFlow (CRTSCTS), fOutX /
  // fInX (IXON / IXOFF), and for fDtrControl / fRtsControl the value last
  // given to SetCommState, ENABLE until then: the kernel raises both lines
  // when it opens a port, as the Windows default does.
  bool GetCommState(Dcb& dcb) override;
  // Takes 5 to 8 data bits, no/odd/even parity, one or two stop bits and any
  // speed the driver accepts (Linux: non-standard ones too); fParity, CTS
  // flow (fOutxCtsFlow or RTS_CONTROL_HANDSHAKE), fOutX and fInX. Every other
  // flag is left out: the line stays raw. A control mode of DISABLE drops its
  // line at once (and DTR disabled keeps the close from dropping it), ENABLE
  // raises it, the handshake/toggle modes leave it alone; a pseudo-terminal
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
  bool WriteFile(const std::uint8_t* data, std::uint32_t count,
                 std::uint32_t& written) override;
  // True when the count arrived or a timeout ended the read. False when the
  // device is gone; that answer comes only once the read's own timeout has
  // passed, so a caller that retries keeps its pace instead of spinning.
  bool ReadFile(std::uint8_t* buffer, std::uint32_t count,
                std::uint32_t& got) override;

 private:
  using Clock = std::chrono::steady_clock;

  // Blocks until `events` or `deadline` (Clock::time_point::max() = none);
  // returns the revents seen, 0 on timeout, -1 on a poll failure.
  int WaitFor(short events, Clock::time_point deadline);

  int fd_;
  CommTimeouts timeouts_{};
  std::uint32_t dtrControl_ = 1;  // DTR_CONTROL_ENABLE
  std::uint32_t rtsControl_ = 1;  // RTS_CONTROL_ENABLE
};

class PosixPortOpener : public PortOpener {
 public:
  // `name` is the device path, used unchanged. nullptr when it cannot be
  // opened, is no terminal, or is held by another opener (this process
  // included).
  std::unique_ptr<SerialPort> Open(const std::string& name) override;
};

}  // namespace veltra
