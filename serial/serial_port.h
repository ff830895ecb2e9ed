// SPDX-License-Identifier: MIT
// The serial port as the download engine sees it: the handful of operations a
// Windows program makes on a communications handle, with their semantics.
// Backends (termios, kernel32, the in-process fakes of the tests) implement it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serial/open_error.h"

namespace veltra {

// The fields of a DCB record that this tool reads or writes. A backend keeps
// every other field of the real record as the port reported it.
struct Dcb {
  std::uint32_t BaudRate = 0;
  std::uint8_t ByteSize = 0;
  std::uint8_t Parity = 0;    // 0 = NOPARITY
  std::uint8_t StopBits = 0;  // 0 = ONESTOPBIT
  // The DCB bit-field word, bit 0 fBinary, bit 1 fParity, bits 2/3 the CTS/DSR
  // output flow, bits 4-5 fDtrControl, ... bits 12-13 fRtsControl, bit 14
  // fAbortOnError: the Windows layout, so that 1 means "binary, nothing else".
  std::uint32_t Flags = 0;
  // The event character: a USB adapter whose driver takes it from the DCB
  // hands what it has received to the host as soon as this byte comes in,
  // instead of holding it for its latency timer. Backends without such a
  // thing ignore it.
  std::uint8_t EvtChar = 0;
};

// The bits of Flags, as Windows lays them out.
inline constexpr std::uint32_t kDcbBinaryOnly = 1;  // fBinary alone
inline constexpr std::uint32_t kDcbParity = 1u << 1;
inline constexpr std::uint32_t kDcbOutxCtsFlow = 1u << 2;
inline constexpr std::uint32_t kDcbOutX = 1u << 8;
inline constexpr std::uint32_t kDcbInX = 1u << 9;
// fDtrControl and fRtsControl, two bits each: DISABLE, ENABLE (the line
// raised while the port is open) or HANDSHAKE.
inline constexpr std::uint32_t kDcbControlDisable = 0;
inline constexpr std::uint32_t kDcbControlEnable = 1;
inline constexpr std::uint32_t kDcbControlHandshake = 2;
inline constexpr int kDcbDtrControlShift = 4;
inline constexpr int kDcbRtsControlShift = 12;
inline constexpr std::uint32_t kDcbDtrControlMask = 3u << kDcbDtrControlShift;
inline constexpr std::uint32_t kDcbRtsControlMask = 3u << kDcbRtsControlShift;
inline constexpr std::uint32_t kDcbDtrControlEnable = kDcbControlEnable << kDcbDtrControlShift;
inline constexpr std::uint32_t kDcbRtsControlEnable = kDcbControlEnable << kDcbRtsControlShift;
inline constexpr std::uint8_t kNoParity = 0;
inline constexpr std::uint8_t kOneStopBit = 0;

// Milliseconds, as in COMMTIMEOUTS.
struct CommTimeouts {
  std::uint32_t ReadIntervalTimeout = 0;
  std::uint32_t ReadTotalTimeoutMultiplier = 0;
  std::uint32_t ReadTotalTimeoutConstant = 0;
  std::uint32_t WriteTotalTimeoutMultiplier = 0;
  std::uint32_t WriteTotalTimeoutConstant = 0;

  friend bool operator==(const CommTimeouts&, const CommTimeouts&) = default;
};

// PurgeComm flags, Windows values (named apart from <windows.h>'s macros).
inline constexpr std::uint32_t kPurgeTxAbort = 0x0001;
inline constexpr std::uint32_t kPurgeRxAbort = 0x0002;
inline constexpr std::uint32_t kPurgeTxClear = 0x0004;
inline constexpr std::uint32_t kPurgeRxClear = 0x0008;
inline constexpr std::uint32_t kPurgeAll = kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear |
                                           kPurgeRxClear;

// EscapeCommFunction codes, Windows values (named apart from the macros).
enum class EscapeCode : std::uint32_t {
  SetRts = 3,
  ClrRts = 4,
  SetDtr = 5,
  ClrDtr = 6,
};

// One open port. Every call is synchronous; none of them spins.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  virtual bool GetCommState(Dcb& dcb) = 0;
  virtual bool SetCommState(const Dcb& dcb) = 0;
  virtual bool GetCommTimeouts(CommTimeouts& timeouts) = 0;
  virtual bool SetCommTimeouts(const CommTimeouts& timeouts) = 0;
  virtual bool PurgeComm(std::uint32_t flags) = 0;
  virtual bool EscapeCommFunction(EscapeCode code) = 0;
  // Returns once every byte is handed to the driver, or when the write
  // timeout (multiplier x count + constant; both 0 = none) has passed.
  virtual bool WriteFile(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) = 0;
  // Returns once `count` bytes arrived, or the interval timeout passed between
  // two bytes (0 = no interval rule), or multiplier x count + constant passed
  // since the call. `got` is exact in every case, 0 when nothing came.
  virtual bool ReadFile(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got) = 0;
  // Why the port stopped working, when it can tell more than that it did
  // (a server that closed the connection); empty otherwise.
  virtual std::string LostReason() const { return {}; }
};

// Opens ports by name, as CreateFileA(name, GENERIC_READ|GENERIC_WRITE, 0,
// nullptr, OPEN_EXISTING, ...) would: exclusive, never creating anything.
// nullptr plays the part of INVALID_HANDLE_VALUE.
class PortOpener {
 public:
  virtual ~PortOpener() = default;
  virtual std::unique_ptr<SerialPort> Open(const std::string& name) = 0;

  // Why the last Open() gave nullptr (kind None after a success, or from an
  // opener that does not say).
  const OpenError& LastError() const { return lastError_; }

 protected:
  OpenError lastError_;
};

}  // namespace veltra
