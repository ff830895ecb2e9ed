// SPDX-License-Identifier: MIT
#include "serial/win_port.h"
#include "platform/clock.h"
#include "serial/serial_port.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace veltra {

const Kernel32Api& SystemKernel32() {
  static const Kernel32Api api{
      ::CreateFileA,     ::CloseHandle,     ::GetCommState,    ::SetCommState,
      ::GetCommTimeouts, ::SetCommTimeouts, ::PurgeComm,       ::EscapeCommFunction,
      ::WriteFile,       ::ReadFile,        ::QueryDosDeviceA, ::Sleep,
  };
  return api;
}

namespace {
constexpr char kDevicePrefix[] = "\\\\.\\";
}  // namespace

std::string DevicePath(const std::string& name) {
  if (name.rfind(kDevicePrefix, 0) == 0) return name;
  return kDevicePrefix + name;
}

std::uint32_t DcbFlagsWord(const DCB& d) {
  auto at = [](DWORD field, int bit) { return static_cast<std::uint32_t>(field) << bit; };
  return at(d.fBinary, 0) | at(d.fParity, 1) | at(d.fOutxCtsFlow, 2) | at(d.fOutxDsrFlow, 3) |
         at(d.fDtrControl, 4) | at(d.fDsrSensitivity, 6) | at(d.fTXContinueOnXoff, 7) |
         at(d.fOutX, 8) | at(d.fInX, 9) | at(d.fErrorChar, 10) | at(d.fNull, 11) |
         at(d.fRtsControl, 12) | at(d.fAbortOnError, 14) | at(d.fDummy2, 15);
}

void SetDcbFlagsWord(DCB& d, std::uint32_t w) {
  d.fBinary = (w >> 0) & 1;
  d.fParity = (w >> 1) & 1;
  d.fOutxCtsFlow = (w >> 2) & 1;
  d.fOutxDsrFlow = (w >> 3) & 1;
  d.fDtrControl = (w >> 4) & 3;
  d.fDsrSensitivity = (w >> 6) & 1;
  d.fTXContinueOnXoff = (w >> 7) & 1;
  d.fOutX = (w >> 8) & 1;
  d.fInX = (w >> 9) & 1;
  d.fErrorChar = (w >> 10) & 1;
  d.fNull = (w >> 11) & 1;
  d.fRtsControl = (w >> 12) & 3;
  d.fAbortOnError = (w >> 14) & 1;
  d.fDummy2 = (w >> 15) & 0x1FFFF;
}

WinPort::~WinPort() {
  if (changed_) {
    DCB d = found_;
    d.fDtrControl = dcb_.fDtrControl;
    d.fRtsControl = dcb_.fRtsControl;
    api_.SetCommState(handle_, &d);
  }
  api_.CloseHandle(handle_);
}

bool WinPort::ReadBack() {
  DCB d{};
  d.DCBlength = sizeof(DCB);
  if (!api_.GetCommState(handle_, &d)) return false;
  if (!haveDcb_) found_ = d;
  dcb_ = d;
  haveDcb_ = true;
  return true;
}

bool WinPort::GetCommState(Dcb& dcb) {
  if (!ReadBack()) return false;
  dcb.BaudRate = dcb_.BaudRate;
  dcb.ByteSize = dcb_.ByteSize;
  dcb.Parity = dcb_.Parity;
  dcb.StopBits = dcb_.StopBits;
  dcb.Flags = DcbFlagsWord(dcb_);
  dcb.EvtChar = static_cast<std::uint8_t>(dcb_.EvtChar);
  return true;
}

bool WinPort::SetCommState(const Dcb& dcb) {
  if (!haveDcb_ && !ReadBack()) return false;
  DCB d = dcb_;
  d.DCBlength = sizeof(DCB);
  d.BaudRate = dcb.BaudRate;
  d.ByteSize = dcb.ByteSize;
  d.Parity = dcb.Parity;
  d.StopBits = dcb.StopBits;
  SetDcbFlagsWord(d, dcb.Flags);
  d.EvtChar = static_cast<char>(dcb.EvtChar);
  if (!api_.SetCommState(handle_, &d)) return false;
  dcb_ = d;
  changed_ = true;
  return true;
}

bool WinPort::GetCommTimeouts(CommTimeouts& t) {
  COMMTIMEOUTS c{};
  if (!api_.GetCommTimeouts(handle_, &c)) return false;
  t.ReadIntervalTimeout = c.ReadIntervalTimeout;
  t.ReadTotalTimeoutMultiplier = c.ReadTotalTimeoutMultiplier;
  t.ReadTotalTimeoutConstant = c.ReadTotalTimeoutConstant;
  t.WriteTotalTimeoutMultiplier = c.WriteTotalTimeoutMultiplier;
  t.WriteTotalTimeoutConstant = c.WriteTotalTimeoutConstant;
  timeouts_ = t;
  haveTimeouts_ = true;
  return true;
}

bool WinPort::SetCommTimeouts(const CommTimeouts& t) {
  COMMTIMEOUTS c{};
  c.ReadIntervalTimeout = t.ReadIntervalTimeout;
  c.ReadTotalTimeoutMultiplier = t.ReadTotalTimeoutMultiplier;
  c.ReadTotalTimeoutConstant = t.ReadTotalTimeoutConstant;
  c.WriteTotalTimeoutMultiplier = t.WriteTotalTimeoutMultiplier;
  c.WriteTotalTimeoutConstant = t.WriteTotalTimeoutConstant;
  if (!api_.SetCommTimeouts(handle_, &c)) return false;
  timeouts_ = t;
  haveTimeouts_ = true;
  return true;
}

bool WinPort::PurgeComm(std::uint32_t flags) { return api_.PurgeComm(handle_, flags) != FALSE; }

bool WinPort::EscapeCommFunction(EscapeCode code) {
  // The enumerators carry the Windows values.
  return api_.EscapeCommFunction(handle_, static_cast<DWORD>(code)) != FALSE;
}

bool WinPort::WriteFile(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) {
  DWORD n = 0;
  const BOOL ok = api_.WriteFile(handle_, data, count, &n, nullptr);
  written = n;
  return ok != FALSE;
}

bool WinPort::ReadFile(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got) {
  const auto start = Clock::now();
  DWORD n = 0;
  const BOOL ok = api_.ReadFile(handle_, buffer, count, &n, nullptr);
  got = n;
  if (ok) return true;
  // Without a total timeout the read would have waited for ever: nothing to
  // hold the answer to, so give it now.
  if (!haveTimeouts_ ||
      (timeouts_.ReadTotalTimeoutMultiplier == 0 && timeouts_.ReadTotalTimeoutConstant == 0))
    return false;
  const std::uint64_t totalMs = std::uint64_t{timeouts_.ReadTotalTimeoutMultiplier} * count +
                                timeouts_.ReadTotalTimeoutConstant;
  const auto spentMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  if (spentMs < totalMs) {
    constexpr std::uint64_t kLongestSleep = 0xFFFFFFFEu;  // INFINITE is 0xFFFFFFFF
    api_.Sleep(static_cast<DWORD>(std::min(totalMs - spentMs, kLongestSleep)));
  }
  return false;
}

OpenError WinOpenError(DWORD code) {
  OpenErrorKind kind = OpenErrorKind::Other;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_INVALID_NAME: kind = OpenErrorKind::NoSuchPort; break;
    // A communications device admits one handle: a second opener is told
    // "access denied", which in practice means another program has it.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: kind = OpenErrorKind::Busy; break;
    default: break;
  }
  char text[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
  return OpenError{kind, static_cast<int>(code), std::string(text, n), {}};
}

std::unique_ptr<SerialPort> WinPortOpener::Open(const std::string& name) {
  lastError_ = {};
  const std::string path = DevicePath(name);
  HANDLE h = api_.CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    lastError_ = WinOpenError(GetLastError());
    return nullptr;
  }
  return std::make_unique<WinPort>(api_, h);
}

}  // namespace veltra
