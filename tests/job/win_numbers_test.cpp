// SPDX-License-Identifier: MIT
// The counter's lock on Windows: what is handed to LockFileEx, through a
// recording kernel32 table, and the real lock between two holders.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "job/number_lock.h"
#include "job/numbers.h"

namespace veltra::job {
namespace {

struct Recorder {
  int busyFor = 0;  // LockFileEx calls that find the lock held
  std::string holderText;
  std::vector<std::string> calls;
  DWORD lockFlags = 0, lockHigh = 0, unlockHigh = 0;
  std::string written;
};
Recorder* rec = nullptr;

HANDLE const kHandle = reinterpret_cast<HANDLE>(0x1234);

HANDLE WINAPI FakeCreate(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  rec->calls.push_back(std::string("CreateFileA ") + name);
  return kHandle;
}
BOOL WINAPI FakeClose(HANDLE) {
  rec->calls.push_back("CloseHandle");
  return TRUE;
}
BOOL WINAPI FakeLock(HANDLE, DWORD flags, DWORD, DWORD, DWORD, LPOVERLAPPED o) {
  rec->calls.push_back("LockFileEx");
  rec->lockFlags = flags;
  rec->lockHigh = o->OffsetHigh;
  if (rec->busyFor-- > 0) {
    SetLastError(ERROR_LOCK_VIOLATION);
    return FALSE;
  }
  return TRUE;
}
BOOL WINAPI FakeUnlock(HANDLE, DWORD, DWORD, DWORD, LPOVERLAPPED o) {
  rec->calls.push_back("UnlockFileEx");
  rec->unlockHigh = o->OffsetHigh;
  return TRUE;
}
BOOL WINAPI FakeWrite(HANDLE, LPCVOID data, DWORD n, LPDWORD wrote, LPOVERLAPPED o) {
  rec->calls.push_back("WriteFile at " + std::to_string(o ? o->Offset : 99));
  rec->written.assign(static_cast<const char*>(data), n);
  *wrote = n;
  return TRUE;
}
BOOL WINAPI FakeRead(HANDLE, LPVOID data, DWORD n, LPDWORD got, LPOVERLAPPED) {
  rec->calls.push_back("ReadFile");
  *got = static_cast<DWORD>(std::min<std::size_t>(n, rec->holderText.size()));
  std::copy_n(rec->holderText.data(), *got, static_cast<char*>(data));
  return TRUE;
}
VOID WINAPI FakeSleep(DWORD ms) {
  rec->calls.push_back("Sleep");
  ::Sleep(ms);
}

const FileLockApi kFake{FakeCreate, FakeClose, FakeLock, FakeUnlock,
                        FakeWrite,  FakeRead,  FakeSleep};

TEST(WinNumbers, TheLockIsAnExclusiveByteTakenWithoutBlockingAndAsleepBetweenTries) {
  Recorder r;
  r.busyFor = 2;
  rec = &r;
  {
    NumberLock lock(kFake);
    std::string error;
    ASSERT_TRUE(lock.Take("C:\\line\\counter", 5, error)) << error;
    EXPECT_EQ(r.lockFlags, static_cast<DWORD>(LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY));
    EXPECT_EQ(r.lockHigh, kLockOffsetHigh);
    // The holder's id where others can read it.
    EXPECT_EQ(r.written.substr(0, r.written.find(' ')), std::to_string(GetCurrentProcessId()));
  }
  EXPECT_EQ(r.unlockHigh, kLockOffsetHigh);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"CreateFileA C:\\line\\counter.lock", "LockFileEx",
                                               "Sleep", "LockFileEx", "Sleep", "LockFileEx",
                                               "WriteFile at 0", "UnlockFileEx", "CloseHandle"}));
  rec = nullptr;
}

TEST(WinNumbers, ALockHeldTooLongNamesTheFileAndItsHolder) {
  Recorder r;
  r.busyFor = 1 << 30;
  r.holderText = "4242        ";
  rec = &r;
  NumberLock lock(kFake);
  std::string error;
  EXPECT_FALSE(lock.Take("C:\\line\\counter", 0.05, error));
  EXPECT_EQ(error, "C:\\line\\counter.lock stayed locked for 0.05 s by process 4242");
  EXPECT_EQ(r.calls.back(), "CloseHandle");
  rec = nullptr;
}

std::string TempFolder() {
  char path[MAX_PATH];
  GetTempPathA(MAX_PATH, path);
  return std::string(path) + "veltra-win-numbers-" + std::to_string(GetCurrentProcessId());
}

// The real system: a lock is a handle's, so two holders in one process
// exclude each other as two programs do.
TEST(WinNumbers, TwoHoldersOfTheRealLockTakeTurnsAndShareOneCounter) {
  const std::string dir = TempFolder();
  CreateDirectoryA(dir.c_str(), nullptr);
  const std::string counter = dir + "\\counter";
  std::ofstream(counter) << "7\n";
  {
    NumberLock first, second;
    std::string error;
    ASSERT_TRUE(first.Take(counter, 1, error)) << error;
    EXPECT_FALSE(second.Take(counter, 0.1, error));
    EXPECT_EQ(error, counter + ".lock stayed locked for 0.1 s by process " +
                         std::to_string(GetCurrentProcessId()));
    first.Release();
    EXPECT_TRUE(second.Take(counter, 1, error)) << error;
  }
  SerialConfig config;
  config.counterFile = counter;
  SerialSource a, b;
  std::string error;
  ASSERT_TRUE(a.Open(config, error)) << error;
  ASSERT_TRUE(b.Open(config, error)) << error;
  std::vector<std::string> got;
  for (SerialSource* s : {&a, &b, &a}) {
    SerialValue v;
    ASSERT_TRUE(s->Next(v, error)) << error;
    got.push_back(v.text);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"7", "8", "9"}));
  std::ifstream in(counter);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  EXPECT_EQ(text.str(), "10\n");
  DeleteFileA(counter.c_str());
  DeleteFileA((counter + ".lock").c_str());
  RemoveDirectoryA(dir.c_str());
}

}  // namespace
}  // namespace veltra::job
