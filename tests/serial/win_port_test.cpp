// SPDX-License-Identifier: MIT
// The kernel32 backend against recording fakes of kernel32 (what OpenCom
// really hands to the system), plus a few checks against the real system.
//
// serial/win_port.h brings <windows.h>, whose macros hide some names of
// serial/serial_port.h: take what is needed of those first.
#include "serial/com.h"
#include "serial/serial_port.h"

namespace {
constexpr veltra::EscapeCode kSetDtr = veltra::EscapeCode::SetDtr;
constexpr veltra::EscapeCode kClrDtr = veltra::EscapeCode::ClrDtr;
constexpr veltra::EscapeCode kSetRts = veltra::EscapeCode::SetRts;
constexpr veltra::EscapeCode kClrRts = veltra::EscapeCode::ClrRts;
constexpr std::uint32_t kVeltraPurgeAll = veltra::kPurgeAll;
}  // namespace

#include "diagnosis/win_latency_timer.h"
#include "ports/port_list.h"
#include "ports/win_port_details.h"
#include "serial/win_port.h"
// After <windows.h>, which it needs.
#include <setupapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace veltra {
namespace {

// ---------------------------------------------------------------------------
// A kernel32 that records every call. Plain function pointers carry no
// context, so the fakes reach the recorder through a global.

struct Recorder {
  // What the "port" reports.
  DCB reported{};
  COMMTIMEOUTS reportedTimeouts{7, 8, 9, 10, 11};
  std::string readData;

  // Steps that fail.
  bool failCreate = false;
  DWORD createError = ERROR_FILE_NOT_FOUND;  // GetLastError() after a failed create
  bool failGetState = false;
  bool failSetState = false;
  bool failSetTimeouts = false;
  bool failPurge = false;
  bool failRead = false;

  // What was seen.
  std::vector<std::string> calls;
  std::string createName;
  DWORD createAccess = 0, createShare = 99, createDisposition = 0, createFlags = 0;
  LPSECURITY_ATTRIBUTES createSecurity = reinterpret_cast<LPSECURITY_ATTRIBUTES>(1);
  HANDLE createTemplate = reinterpret_cast<HANDLE>(1);
  std::vector<DCB> setStates;
  std::vector<COMMTIMEOUTS> setTimeouts;
  std::vector<DWORD> purges;
  std::vector<DWORD> escapes;
  std::vector<HANDLE> closed;
  std::vector<HANDLE> handlesUsed;
  std::string written;
  std::vector<LPOVERLAPPED> overlapped;
  std::vector<DWORD> sleeps;
};

Recorder* g_rec = nullptr;
const HANDLE kFakeHandle = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(0x1234));

HANDLE WINAPI FakeCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                              DWORD disposition, DWORD flags, HANDLE tmpl) {
  Recorder& r = *g_rec;
  r.calls.push_back("CreateFileA");
  r.createName = name;
  r.createAccess = access;
  r.createShare = share;
  r.createSecurity = sa;
  r.createDisposition = disposition;
  r.createFlags = flags;
  r.createTemplate = tmpl;
  if (r.failCreate) {
    SetLastError(r.createError);
    return INVALID_HANDLE_VALUE;
  }
  return kFakeHandle;
}
BOOL WINAPI FakeCloseHandle(HANDLE h) {
  g_rec->calls.push_back("CloseHandle");
  g_rec->closed.push_back(h);
  return TRUE;
}
BOOL WINAPI FakeGetCommState(HANDLE h, LPDCB dcb) {
  g_rec->calls.push_back("GetCommState");
  g_rec->handlesUsed.push_back(h);
  if (g_rec->failGetState) return FALSE;
  *dcb = g_rec->reported;
  return TRUE;
}
BOOL WINAPI FakeSetCommState(HANDLE h, LPDCB dcb) {
  g_rec->calls.push_back("SetCommState");
  g_rec->handlesUsed.push_back(h);
  g_rec->setStates.push_back(*dcb);
  return g_rec->failSetState ? FALSE : TRUE;
}
BOOL WINAPI FakeGetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
  g_rec->calls.push_back("GetCommTimeouts");
  g_rec->handlesUsed.push_back(h);
  *t = g_rec->reportedTimeouts;
  return TRUE;
}
BOOL WINAPI FakeSetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
  g_rec->calls.push_back("SetCommTimeouts");
  g_rec->handlesUsed.push_back(h);
  g_rec->setTimeouts.push_back(*t);
  return g_rec->failSetTimeouts ? FALSE : TRUE;
}
BOOL WINAPI FakePurgeComm(HANDLE h, DWORD flags) {
  g_rec->calls.push_back("PurgeComm");
  g_rec->handlesUsed.push_back(h);
  g_rec->purges.push_back(flags);
  return g_rec->failPurge ? FALSE : TRUE;
}
BOOL WINAPI FakeEscapeCommFunction(HANDLE h, DWORD code) {
  g_rec->calls.push_back("EscapeCommFunction");
  g_rec->handlesUsed.push_back(h);
  g_rec->escapes.push_back(code);
  return TRUE;
}
BOOL WINAPI FakeWriteFile(HANDLE h, LPCVOID data, DWORD count, LPDWORD written, LPOVERLAPPED ov) {
  g_rec->calls.push_back("WriteFile");
  g_rec->handlesUsed.push_back(h);
  g_rec->overlapped.push_back(ov);
  // A driver that takes at most 3 bytes per call, so the count must be passed on.
  const DWORD n = count < 3 ? count : 3;
  g_rec->written.append(static_cast<const char*>(data), n);
  *written = n;
  return TRUE;
}
BOOL WINAPI FakeReadFile(HANDLE h, LPVOID buffer, DWORD count, LPDWORD got, LPOVERLAPPED ov) {
  g_rec->calls.push_back("ReadFile");
  g_rec->handlesUsed.push_back(h);
  g_rec->overlapped.push_back(ov);
  if (g_rec->failRead) {
    *got = 0;
    SetLastError(ERROR_BAD_COMMAND);  // what a pulled-out adapter answers
    return FALSE;
  }
  const DWORD n = static_cast<DWORD>(std::min<std::size_t>(count, g_rec->readData.size()));
  std::memcpy(buffer, g_rec->readData.data(), n);
  g_rec->readData.erase(0, n);
  *got = n;
  return TRUE;
}
VOID WINAPI FakeSleep(DWORD ms) { g_rec->sleeps.push_back(ms); }

std::string g_dosDevices;
DWORD WINAPI FakeQueryDosDeviceA(LPCSTR device, LPSTR buffer, DWORD size) {
  if (device != nullptr) return 0;
  if (size < g_dosDevices.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, g_dosDevices.data(), g_dosDevices.size());
  return static_cast<DWORD>(g_dosDevices.size());
}

const Kernel32Api kFakeApi{
    FakeCreateFileA,     FakeCloseHandle,     FakeGetCommState,    FakeSetCommState,
    FakeGetCommTimeouts, FakeSetCommTimeouts, FakePurgeComm,       FakeEscapeCommFunction,
    FakeWriteFile,       FakeReadFile,        FakeQueryDosDeviceA, FakeSleep,
};

// The settings a USB adapter might report before the tool touches it: every
// flag that the tool must clear is set, and the fields it must keep are odd.
DCB ReportedDcb() {
  DCB d{};
  d.DCBlength = sizeof(DCB);
  d.BaudRate = 9600;
  d.fBinary = 1;
  d.fParity = 1;
  d.fOutxCtsFlow = 1;
  d.fOutxDsrFlow = 1;
  d.fDtrControl = DTR_CONTROL_HANDSHAKE;
  d.fDsrSensitivity = 1;
  d.fTXContinueOnXoff = 1;
  d.fOutX = 1;
  d.fInX = 1;
  d.fErrorChar = 1;
  d.fNull = 1;
  d.fRtsControl = RTS_CONTROL_TOGGLE;
  d.fAbortOnError = 1;
  d.wReserved = 0;
  d.XonLim = 2048;
  d.XoffLim = 512;
  d.ByteSize = 7;
  d.Parity = EVENPARITY;
  d.StopBits = TWOSTOPBITS;
  d.XonChar = 0x11;
  d.XoffChar = 0x13;
  d.ErrorChar = '?';
  d.EofChar = 0x1A;
  d.EvtChar = '\n';
  d.wReserved1 = 0x0102;
  return d;
}

// The bit-field word as the compiler lays it out in the real record.
std::uint32_t RawFlags(const DCB& d) {
  std::uint32_t w;
  std::memcpy(&w, reinterpret_cast<const char*>(&d) + offsetof(DCB, BaudRate) + sizeof(DWORD),
              sizeof(w));
  return w;
}

class WinPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec.reported = ReportedDcb();
    g_rec = &rec;
  }
  void TearDown() override {
    com.CloseCom();  // while the recorder is still there
    g_rec = nullptr;
  }

  bool Open(const std::string& name = "COM1", const std::string& baud = "19200") {
    return com.OpenCom(name, baud);
  }

  Recorder rec;
  WinPortOpener opener{kFakeApi};
  std::vector<std::string> messages;
  // E4 ends every answer of the device: the event character a Write sets.
  Com com{opener, [this](const std::string& m) { messages.push_back(m); }, 0xE4};
};

TEST_F(WinPortTest, OpenComOpensTheDeviceExclusivelyWithoutCreatingIt) {
  ASSERT_TRUE(Open("COM12"));
  EXPECT_EQ(rec.createName, "\\\\.\\COM12");
  EXPECT_EQ(rec.createAccess, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
  EXPECT_EQ(rec.createShare, 0u);
  EXPECT_EQ(rec.createSecurity, nullptr);
  EXPECT_EQ(rec.createDisposition, static_cast<DWORD>(OPEN_EXISTING));
  EXPECT_EQ(rec.createFlags, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));  // no FILE_FLAG_OVERLAPPED
  EXPECT_EQ(rec.createTemplate, nullptr);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"CreateFileA", "GetCommState", "SetCommState",
                                                 "SetCommTimeouts", "PurgeComm"}));
  for (HANDLE h : rec.handlesUsed) EXPECT_EQ(h, kFakeHandle);
}

TEST_F(WinPortTest, OpenComWritesTheLineSettingsOverWhatThePortReported) {
  ASSERT_TRUE(Open("COM1", "19200"));
  ASSERT_EQ(rec.setStates.size(), 1u);
  const DCB& d = rec.setStates[0];
  const DCB r = ReportedDcb();

  EXPECT_EQ(d.DCBlength, sizeof(DCB));
  EXPECT_EQ(d.BaudRate, 19200u);
  EXPECT_EQ(d.ByteSize, 8);
  EXPECT_EQ(d.Parity, NOPARITY);
  EXPECT_EQ(d.StopBits, ONESTOPBIT);

  EXPECT_EQ(d.fBinary, 1u);
  EXPECT_EQ(d.fParity, 0u);
  EXPECT_EQ(d.fOutxCtsFlow, 0u);
  EXPECT_EQ(d.fOutxDsrFlow, 0u);
  EXPECT_EQ(d.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
  EXPECT_EQ(d.fDsrSensitivity, 0u);
  EXPECT_EQ(d.fTXContinueOnXoff, 0u);
  EXPECT_EQ(d.fOutX, 0u);
  EXPECT_EQ(d.fInX, 0u);
  EXPECT_EQ(d.fErrorChar, 0u);
  EXPECT_EQ(d.fNull, 0u);
  EXPECT_EQ(d.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
  EXPECT_EQ(d.fAbortOnError, 0u);
  EXPECT_EQ(RawFlags(d), 1u);

  // Kept as reported.
  EXPECT_EQ(d.XonLim, r.XonLim);
  EXPECT_EQ(d.XoffLim, r.XoffLim);
  EXPECT_EQ(d.XonChar, r.XonChar);
  EXPECT_EQ(d.XoffChar, r.XoffChar);
  EXPECT_EQ(d.ErrorChar, r.ErrorChar);
  EXPECT_EQ(d.EofChar, r.EofChar);
  // The answers' last byte, so that an adapter's driver passes each answer
  // on at once rather than after its latency timer.
  EXPECT_EQ(static_cast<unsigned char>(d.EvtChar), 0xE4u);

  // And not one bit more than that changed.
  DCB want = r;
  want.BaudRate = 19200;
  want.ByteSize = 8;
  want.Parity = NOPARITY;
  want.StopBits = ONESTOPBIT;
  SetDcbFlagsWord(want, 1);
  want.EvtChar = static_cast<char>(0xE4);
  EXPECT_EQ(std::memcmp(&want, &d, sizeof(DCB)), 0);
}

TEST_F(WinPortTest, OpenComSetsTheDefaultTimeoutsAndPurgesEverything) {
  ASSERT_TRUE(Open());
  ASSERT_EQ(rec.setTimeouts.size(), 1u);
  const COMMTIMEOUTS& t = rec.setTimeouts[0];
  EXPECT_EQ(t.ReadIntervalTimeout, 50u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 100u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 1000u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 20u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);
  ASSERT_EQ(rec.purges.size(), 1u);
  EXPECT_EQ(rec.purges[0],
            static_cast<DWORD>(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
  EXPECT_EQ(rec.purges[0], kVeltraPurgeAll);
}

TEST_F(WinPortTest, EachFailingStepShowsItsMessageAndReleasesTheHandle) {
  struct Case {
    bool Recorder::*fail;
    const char* message;
    const char* lastCall;
    bool putBack;  // the settings were changed: the port's own go back first
  };
  const Case cases[] = {
      {&Recorder::failGetState, "Read port parameters error !", "GetCommState", false},
      {&Recorder::failSetState, "Write port parameters error !", "SetCommState", false},
      {&Recorder::failSetTimeouts, "Set communication timeout error !", "SetCommTimeouts", true},
      {&Recorder::failPurge, "Clear buffers error !", "PurgeComm", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    rec = Recorder{};
    rec.reported = ReportedDcb();
    rec.*c.fail = true;
    messages.clear();
    EXPECT_FALSE(Open());
    EXPECT_EQ(messages, std::vector<std::string>{c.message});
    const std::size_t back = c.putBack ? 3 : 2;
    ASSERT_GE(rec.calls.size(), back);
    EXPECT_EQ(rec.calls[rec.calls.size() - back], c.lastCall);
    if (c.putBack) {
      EXPECT_EQ(rec.calls[rec.calls.size() - 2], "SetCommState");
    }
    EXPECT_EQ(rec.calls.back(), "CloseHandle");
    EXPECT_EQ(rec.closed, std::vector<HANDLE>{kFakeHandle});
    EXPECT_EQ(com.PortHandle, nullptr);
  }
}

TEST_F(WinPortTest, InvalidHandleIsOpenPortErrorAndNothingIsClosed) {
  rec.failCreate = true;
  EXPECT_FALSE(Open());
  EXPECT_EQ(messages, std::vector<std::string>{"Open port error !"});
  EXPECT_EQ(rec.calls, std::vector<std::string>{"CreateFileA"});
  EXPECT_EQ(com.PortHandle, nullptr);
}

// The box stays the same; the reason is kept beside it.
TEST_F(WinPortTest, AFailedCreateKeepsTheSystemsReason) {
  const struct {
    DWORD error;
    OpenErrorKind kind;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, OpenErrorKind::NoSuchPort},
      {ERROR_ACCESS_DENIED, OpenErrorKind::Busy},  // a port admits one handle
      {ERROR_GEN_FAILURE, OpenErrorKind::Other},
  };
  for (const auto& c : cases) {
    rec = Recorder{};
    rec.failCreate = true;
    rec.createError = c.error;
    messages.clear();
    EXPECT_FALSE(Open("COM7"));
    EXPECT_EQ(messages, std::vector<std::string>{"Open port error !"});
    ASSERT_TRUE(com.LastFailure().has_value());
    const PortFailure& f = *com.LastFailure();
    EXPECT_EQ(f.port, "COM7");
    EXPECT_EQ(f.step, ComStep::Open);
    EXPECT_EQ(f.error.kind, c.kind) << c.error;
    EXPECT_EQ(f.error.code, static_cast<int>(c.error));
    EXPECT_FALSE(f.error.systemText.empty()) << c.error;
    EXPECT_NE(f.error.systemText.back(), '\n');
  }
  rec = Recorder{};
  rec.reported = ReportedDcb();
  ASSERT_TRUE(Open());
  EXPECT_FALSE(com.LastFailure().has_value()) << "a success clears the reason";
}

TEST_F(WinPortTest, TheHandleIsClosedOnceWhenThePortIsReleased) {
  ASSERT_TRUE(Open());
  EXPECT_TRUE(rec.closed.empty());
  com.CloseCom();
  EXPECT_EQ(rec.closed, std::vector<HANDLE>{kFakeHandle});
  com.CloseCom();
  EXPECT_EQ(rec.closed.size(), 1u);
}

TEST_F(WinPortTest, ThePortsOwnSettingsArePutBackAtTheClose) {
  ASSERT_TRUE(Open());
  rec.reported.BaudRate = 19200;  // what the port now holds: ours
  com.PortHandle->EscapeCommFunction(EscapeCode::SetDtr);
  rec.calls.clear();
  rec.setStates.clear();
  com.CloseCom();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"SetCommState", "CloseHandle"}));
  ASSERT_EQ(rec.setStates.size(), 1u);
  // Every field as found at the open, the event character too; only the
  // lines' control stays as the Write left it, so that neither moves just
  // before the close lets go of both.
  DCB want = ReportedDcb();
  want.fDtrControl = DTR_CONTROL_DISABLE;
  want.fRtsControl = RTS_CONTROL_DISABLE;
  EXPECT_EQ(std::memcmp(&want, &rec.setStates[0], sizeof(DCB)), 0);

  // A port whose settings were never changed is closed as it is: the one
  // SetCommState is the refused one of the open.
  rec.failSetState = true;
  rec.calls.clear();
  EXPECT_FALSE(Open());
  EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "SetCommState"), 1);
  EXPECT_EQ(rec.calls.back(), "CloseHandle");
}

TEST_F(WinPortTest, LineOperationsPassTheWindowsCodesAndTimeouts) {
  ASSERT_TRUE(Open());
  SerialPort& port = *com.PortHandle;
  for (EscapeCode c : {kSetDtr, kClrDtr, kSetRts, kClrRts}) EXPECT_TRUE(port.EscapeCommFunction(c));
  EXPECT_EQ(rec.escapes, (std::vector<DWORD>{SETDTR, CLRDTR, SETRTS, CLRRTS}));

  CommTimeouts t;
  ASSERT_TRUE(port.GetCommTimeouts(t));
  EXPECT_EQ(t, (CommTimeouts{7, 8, 9, 10, 11}));
  ASSERT_TRUE(port.SetCommTimeouts({0, 1, 100, 20, 1000}));
  const COMMTIMEOUTS& w = rec.setTimeouts.back();
  EXPECT_EQ(w.ReadIntervalTimeout, 0u);
  EXPECT_EQ(w.ReadTotalTimeoutMultiplier, 1u);
  EXPECT_EQ(w.ReadTotalTimeoutConstant, 100u);
  EXPECT_EQ(w.WriteTotalTimeoutMultiplier, 20u);
  EXPECT_EQ(w.WriteTotalTimeoutConstant, 1000u);
}

TEST_F(WinPortTest, ReadAndWriteAreSynchronousAndReportTheExactCount) {
  ASSERT_TRUE(Open());
  SerialPort& port = *com.PortHandle;
  const std::uint8_t out[] = {0x3A, 0x10, 0x00, 0x20};
  std::uint32_t written = 99;
  ASSERT_TRUE(port.WriteFile(out, sizeof(out), written));
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(rec.written, std::string("\x3A\x10\x00", 3));

  rec.readData = "K";
  std::uint8_t in[8] = {};
  std::uint32_t got = 99;
  ASSERT_TRUE(port.ReadFile(in, sizeof(in), got));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(in[0], 'K');
  ASSERT_TRUE(port.ReadFile(in, sizeof(in), got));
  EXPECT_EQ(got, 0u);

  for (LPOVERLAPPED ov : rec.overlapped) EXPECT_EQ(ov, nullptr);
}

// A port that has gone fails every read at once; the hello wait retries on
// each failure, so an answer that came at once would turn it into a spin.
TEST_F(WinPortTest, AFailedReadAnswersNoSoonerThanItsTimeout) {
  ASSERT_TRUE(Open());
  SerialPort& port = *com.PortHandle;
  rec.failRead = true;
  std::uint8_t in[2] = {};
  std::uint32_t got = 99;

  ASSERT_TRUE(port.SetCommTimeouts({0, 1, 100, 20, 1000}));  // the hello wait's
  EXPECT_FALSE(port.ReadFile(in, 1, got));
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(rec.sleeps.size(), 1u);
  EXPECT_LE(rec.sleeps[0], 101u);
  EXPECT_GE(rec.sleeps[0], 90u);

  ASSERT_TRUE(port.SetCommTimeouts({50, 100, 1000, 20, 1000}));  // the transfer's
  EXPECT_FALSE(port.ReadFile(in, 2, got));
  ASSERT_EQ(rec.sleeps.size(), 2u);
  EXPECT_GE(rec.sleeps[1], 1150u);
  EXPECT_LE(rec.sleeps[1], 1200u);

  ASSERT_TRUE(port.SetCommTimeouts({0, 0, 0, 0, 0}));  // a read without a limit
  EXPECT_FALSE(port.ReadFile(in, 1, got));
  EXPECT_EQ(rec.sleeps.size(), 2u);

  rec.failRead = false;
  rec.readData = "K";
  ASSERT_TRUE(port.SetCommTimeouts({0, 1, 100, 20, 1000}));
  EXPECT_TRUE(port.ReadFile(in, 1, got));
  EXPECT_EQ(rec.sleeps.size(), 2u) << "a read that works is never held";
}

TEST_F(WinPortTest, CommStateReadsBackTheFlagsWord) {
  ASSERT_TRUE(Open());
  Dcb now;
  rec.reported = rec.setStates.back();  // the port now reports what was set
  ASSERT_TRUE(com.PortHandle->GetCommState(now));
  EXPECT_EQ(now.BaudRate, 19200u);
  EXPECT_EQ(now.ByteSize, 8);
  EXPECT_EQ(now.Flags, kDcbBinaryOnly);
}

// ---------------------------------------------------------------------------

TEST(DcbFlagsWord, MatchesTheLayoutOfTheRealRecord) {
  // Each field alone, at its widest value: the word must equal the bits the
  // compiler put in the record.
  struct Field {
    const char* name;
    void (*set)(DCB&);
  };
  const Field fields[] = {
      {"fBinary", [](DCB& d) { d.fBinary = 1; }},
      {"fParity", [](DCB& d) { d.fParity = 1; }},
      {"fOutxCtsFlow", [](DCB& d) { d.fOutxCtsFlow = 1; }},
      {"fOutxDsrFlow", [](DCB& d) { d.fOutxDsrFlow = 1; }},
      {"fDtrControl", [](DCB& d) { d.fDtrControl = 3; }},
      {"fDsrSensitivity", [](DCB& d) { d.fDsrSensitivity = 1; }},
      {"fTXContinueOnXoff", [](DCB& d) { d.fTXContinueOnXoff = 1; }},
      {"fOutX", [](DCB& d) { d.fOutX = 1; }},
      {"fInX", [](DCB& d) { d.fInX = 1; }},
      {"fErrorChar", [](DCB& d) { d.fErrorChar = 1; }},
      {"fNull", [](DCB& d) { d.fNull = 1; }},
      {"fRtsControl", [](DCB& d) { d.fRtsControl = 3; }},
      {"fAbortOnError", [](DCB& d) { d.fAbortOnError = 1; }},
      {"fDummy2", [](DCB& d) { d.fDummy2 = 0x1FFFF; }},
  };
  std::uint32_t seen = 0;
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    DCB d{};
    f.set(d);
    const std::uint32_t raw = RawFlags(d);
    EXPECT_NE(raw, 0u);
    EXPECT_EQ(DcbFlagsWord(d), raw);
    EXPECT_EQ(seen & raw, 0u);  // no two fields share a bit
    seen |= raw;

    DCB back{};
    SetDcbFlagsWord(back, raw);
    EXPECT_EQ(RawFlags(back), raw);
  }
  EXPECT_EQ(seen, 0xFFFFFFFFu);
}

TEST(DevicePath, EveryNameGoesThroughTheDeviceNamespaceOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"COM1", "\\\\.\\COM1"},   {"COM9", "\\\\.\\COM9"},        {"COM10", "\\\\.\\COM10"},
      {"COM12", "\\\\.\\COM12"}, {"\\\\.\\COM3", "\\\\.\\COM3"}, {"CNCA0", "\\\\.\\CNCA0"},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(DevicePath(name), path) << name;
}

TEST(ListPorts, GivesTheComDevicesInNumericOrder) {
  // Large enough that the first call's buffer is too small.
  std::string devices(20000, 'x');
  devices += '\0';
  for (const char* d : {"AUX", "COM10", "COM2", "LPT1", "COM1", "COMX", "COM", "NUL", "COM3A"}) {
    devices += d;
    devices += '\0';
  }
  devices += '\0';
  g_dosDevices = devices;
  EXPECT_EQ(ListPorts(kFakeApi), (std::vector<std::string>{"COM1", "COM2", "COM10"}));
}

// ---------------------------------------------------------------------------
// The device manager's names through a fake SetupAPI: device 0 has a port,
// device 1 has none (a modem, say) and is left out. The device record's
// DevInst carries the index the fake enumerated.

HKEY g_portKey = nullptr;  // device 0's key, a real one holding PortName
int g_destroyed = 0;
bool g_noClass = false;
HANDLE const kFakeSet = reinterpret_cast<HANDLE>(std::uintptr_t{0x5e7});

DWORD& Index(void* device) { return static_cast<SP_DEVINFO_DATA*>(device)->DevInst; }

const SetupApi kFakeSetupApi = {
    [](const GUID*, PCWSTR, HWND, DWORD) -> HANDLE {
      return g_noClass ? INVALID_HANDLE_VALUE : kFakeSet;
    },
    [](HANDLE set, DWORD i, void* device) -> BOOL {
      if (set != kFakeSet || i > 1) return FALSE;
      Index(device) = i;
      return TRUE;
    },
    [](HANDLE, void* device, DWORD property, PDWORD type, PBYTE buf, DWORD size, PDWORD) -> BOOL {
      const wchar_t* text = property == SPDRP_FRIENDLYNAME ? L"USB Serial Port (COM7)"
                            : property == SPDRP_MFG        ? L"FTDI"
                            : property == SPDRP_DEVICEDESC ? L"USB Serial Port"
                            : property == SPDRP_SERVICE    ? L"FTSER2K"
                                                           : nullptr;
      if (!text || Index(device) != 0) return FALSE;
      const DWORD bytes = static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t));
      if (bytes > size) return FALSE;
      std::memcpy(buf, text, bytes);
      *type = REG_SZ;
      return TRUE;
    },
    [](HANDLE, void* device, DWORD, DWORD, DWORD, REGSAM) -> HKEY {
      if (Index(device) != 0) return static_cast<HKEY>(INVALID_HANDLE_VALUE);
      HKEY copy = nullptr;  // the caller closes what it is given
      RegOpenKeyExW(g_portKey, nullptr, 0, KEY_READ, &copy);
      return copy;
    },
    [](HANDLE, void* device, PWSTR id, DWORD size, PDWORD) -> BOOL {
      const wchar_t* text = L"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000";
      if (Index(device) != 0 || std::wcslen(text) >= size) return FALSE;
      std::wcscpy(id, text);
      return TRUE;
    },
    [](HANDLE set) -> BOOL {
      g_destroyed += set == kFakeSet;
      return TRUE;
    },
};

TEST(DeviceManagerPorts, TakesEachPortsNamesAndLeavesOutDevicesWithoutAPort) {
  const wchar_t* path = L"Software\\VeltraLoaderTest\\Ports";
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &g_portKey, nullptr),
            ERROR_SUCCESS);
  const wchar_t port[] = L"COM7";
  RegSetValueExW(g_portKey, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(port),
                 sizeof port);
  g_destroyed = 0;
  const std::vector<DeviceRecord> records = DeviceManagerPorts(&kFakeSetupApi);
  RegCloseKey(g_portKey);
  RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\VeltraLoaderTest");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].portName, "COM7");
  EXPECT_EQ(records[0].friendlyName, "USB Serial Port (COM7)");
  EXPECT_EQ(records[0].manufacturer, "FTDI");
  EXPECT_EQ(records[0].description, "USB Serial Port");
  EXPECT_EQ(records[0].service, "FTSER2K");
  EXPECT_EQ(records[0].instanceId, "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000");
  EXPECT_EQ(g_destroyed, 1);  // the device list is given back

  // No class list, or no SetupAPI at all: no records, nothing given back.
  g_noClass = true;
  EXPECT_TRUE(DeviceManagerPorts(&kFakeSetupApi).empty());
  g_noClass = false;
  EXPECT_TRUE(DeviceManagerPorts(nullptr).empty());
  EXPECT_EQ(g_destroyed, 1);
}

// ---------------------------------------------------------------------------
// Against the real system (Wine in the build's tests).

// setupapi.dll brings user32.dll in; it is loaded only when the device
// manager's names are asked for, never by the program's start.
TEST(DeviceManagerPorts, LoadsSetupApiOnlyWhenAsked) {
  EXPECT_EQ(GetModuleHandleW(L"setupapi.dll"), nullptr);
  ASSERT_NE(SystemSetupApi(), nullptr);
  EXPECT_NE(GetModuleHandleW(L"setupapi.dll"), nullptr);
  EXPECT_EQ(SystemSetupApi(), SystemSetupApi());
}

// The FTDI driver's keys, made under HKEY_CURRENT_USER where a test may write.
TEST(FtdiLatencyTimer, IsFoundByThePortNameInTheDevicesParameters) {
  const std::string bus = "Software\\VeltraLoaderTest\\FTDIBUS";
  const auto make = [&](const std::string& device, const char* port, const DWORD* timer,
                        DWORD type = REG_DWORD) {
    HKEY key = nullptr;
    const std::string path = bus + "\\" + device + "\\0000\\Device Parameters";
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(port),
                   static_cast<DWORD>(std::strlen(port) + 1));
    if (timer)
      RegSetValueExA(key, "LatencyTimer", 0, type, reinterpret_cast<const BYTE*>(timer),
                     sizeof *timer);
    RegCloseKey(key);
  };
  const DWORD sixteen = 16, two = 2, huge = 1000;
  make("VID_0403+PID_6001+A50285BIA", "COM15", &sixteen);
  make("VID_0403+PID_6015+DN01ABCDA", "COM3", &two);
  make("VID_0403+PID_6010+FT4NOTIMER", "COM40", nullptr);
  make("VID_0403+PID_6001+WRONGTYPE", "COM41", &two, REG_BINARY);
  make("VID_0403+PID_6001+OUTOFRANGE", "COM42", &huge);

  const std::pair<const char*, std::optional<int>> cases[] = {
      {"COM15", 16},           {"\\\\.\\COM15", 16},    {"com3", 2},
      {"COM1", std::nullopt},  {"COM40", std::nullopt}, {"COM41", std::nullopt},
      {"COM42", std::nullopt},
  };
  for (const auto& [port, want] : cases)
    EXPECT_EQ(FtdiLatencyTimerMs(HKEY_CURRENT_USER, bus, port), want) << port;
  EXPECT_EQ(FtdiLatencyTimerMs(HKEY_CURRENT_USER, bus + "\\Missing", "COM15"), std::nullopt);
  RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\VeltraLoaderTest");
}

TEST(WinPortSystem, AMissingPortIsOpenPortError) {
  WinPortOpener opener;
  std::vector<std::string> messages;
  Com com(opener, [&](const std::string& m) { messages.push_back(m); });
  EXPECT_FALSE(com.OpenCom("COM200", "19200"));
  EXPECT_EQ(messages, std::vector<std::string>{"Open port error !"});
}

TEST(WinPortSystem, AFileNamedLikeAPortIsNotOpened) {
  // Without the device namespace "COM12" is a file name like any other.
  char dir[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
  std::string folder = std::string(dir) + "veltra_win_port_test";
  CreateDirectoryA(folder.c_str(), nullptr);
  char before[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, before), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(folder.c_str()));
  { std::ofstream("COM12") << "not a port"; }

  HANDLE plain = CreateFileA("COM12", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool plainOpened = plain != INVALID_HANDLE_VALUE;
  if (plainOpened) CloseHandle(plain);

  WinPortOpener opener;
  std::unique_ptr<SerialPort> port = opener.Open("COM12");
  const bool portOpened = port != nullptr;
  port.reset();

  DeleteFileA("COM12");
  SetCurrentDirectoryA(before);
  RemoveDirectoryA(folder.c_str());

  EXPECT_TRUE(plainOpened) << "the plain name should have found the file";
  EXPECT_FALSE(portOpened) << "the opener must not open a file in the current folder";
}

}  // namespace
}  // namespace veltra
