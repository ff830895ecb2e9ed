// SPDX-License-Identifier: MIT
// The kernel32 backend: a communications handle opened with CreateFileA and
// driven with the Comm* calls, all synchronous (no overlapped I/O).
//
// The tool's own names for the purge flags and escape codes differ from the
// Windows macros on purpose, so that <windows.h> may come in any order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/windows_api.h"
#include "serial/serial_port.h"

namespace veltra {

// The kernel32 entry points the backend calls, replaceable so that a test can
// record what the backend really hands to the system.
struct Kernel32Api {
  HANDLE(WINAPI* CreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* CloseHandle)(HANDLE);
  BOOL(WINAPI* GetCommState)(HANDLE, LPDCB);
  BOOL(WINAPI* SetCommState)(HANDLE, LPDCB);
  BOOL(WINAPI* GetCommTimeouts)(HANDLE, LPCOMMTIMEOUTS);
  BOOL(WINAPI* SetCommTimeouts)(HANDLE, LPCOMMTIMEOUTS);
  BOOL(WINAPI* PurgeComm)(HANDLE, DWORD);
  BOOL(WINAPI* EscapeCommFunction)(HANDLE, DWORD);
  BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  DWORD(WINAPI* QueryDosDeviceA)(LPCSTR, LPSTR, DWORD);
  VOID(WINAPI* Sleep)(DWORD);
};

// The real ones.
const Kernel32Api& SystemKernel32();

// "COM12" -> "\\.\COM12". CreateFileA takes "COM1" to "COM9" as devices only
// because they are reserved DOS names; "COM10" and above would name a file in
// the current folder. The device namespace reaches every port, so it is used
// for every name not already in it.
std::string DevicePath(const std::string& name);

// The DCB's bit fields as one word, bit 0 fBinary up to bit 14 fAbortOnError,
// and back. Field by field rather than by copying memory, so the layout of the
// word does not depend on how the compiler packs bit fields.
std::uint32_t DcbFlagsWord(const DCB& dcb);
void SetDcbFlagsWord(DCB& dcb, std::uint32_t word);

class WinPort : public SerialPort {
 public:
  WinPort(const Kernel32Api& api, HANDLE handle) : api_(api), handle_(handle) {}
  // Puts the port's own settings back (but for the DTR and RTS control,
  // which would move the lines just before the close drops them), then
  // closes the handle.
  ~WinPort() override;
  WinPort(const WinPort&) = delete;
  WinPort& operator=(const WinPort&) = delete;

  bool GetCommState(Dcb& dcb) override;
  // Writes the fields of `dcb` over the record last read back from the port
  // (read now if there is none), keeping every other field as reported.
  bool SetCommState(const Dcb& dcb) override;
  bool GetCommTimeouts(CommTimeouts& timeouts) override;
  bool SetCommTimeouts(const CommTimeouts& timeouts) override;
  bool PurgeComm(std::uint32_t flags) override;
  bool EscapeCommFunction(EscapeCode code) override;
  bool WriteFile(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override;
  // A read the system fails (an adapter pulled out, say) fails at once; its
  // answer is held until the read's own total timeout has passed, so that a
  // caller retrying on a timeout keeps its pace instead of spinning.
  bool ReadFile(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got) override;

  HANDLE Handle() const { return handle_; }

 private:
  bool ReadBack();

  const Kernel32Api& api_;
  HANDLE handle_;
  DCB dcb_{};
  bool haveDcb_ = false;
  // The record as the port had it before this handle changed it, put back
  // at the close: the system keeps a port's settings from one handle to the
  // next, and the next program should find what it left.
  DCB found_{};
  bool changed_ = false;
  CommTimeouts timeouts_{};  // as last set or read back
  bool haveTimeouts_ = false;
};

class WinPortOpener : public PortOpener {
 public:
  WinPortOpener() : api_(SystemKernel32()) {}
  explicit WinPortOpener(const Kernel32Api& api) : api_(api) {}

  std::unique_ptr<SerialPort> Open(const std::string& name) override;

 private:
  const Kernel32Api& api_;
};

// A failed CreateFileA's GetLastError() with its category and the system's text.
OpenError WinOpenError(DWORD code);

}  // namespace veltra
