// SPDX-License-Identifier: MIT
#include "job/number_lock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veltra::job {

namespace fs = std::filesystem;

namespace {

// Short at first, so that a lock released a moment later is had at once;
// longer later, so that a long wait costs next to nothing.
std::chrono::milliseconds Pause(int attempt) {
  return std::chrono::milliseconds(attempt < 20 ? 2 : attempt < 100 ? 10 : 25);
}

std::string SecondsText(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

}  // namespace

std::string FollowLinks(const std::string& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) break;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p.string();
}

std::string LockPathOf(const std::string& target) { return target + ".lock"; }

std::string CompanionOf(const std::string& target, const std::string& path) {
  std::error_code ec;
  const fs::path t = fs::weakly_canonical(fs::absolute(target, ec), ec);
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec || t.parent_path() != p.parent_path()) return "";
  const std::string base = t.filename().string(), name = p.filename().string();
  if (name == base + ".lock") return "the lock file";
  const std::string temp = base + ".new";
  if (name == temp || name.rfind(temp + "-", 0) == 0) return "the temporary file";
  return "";
}

#ifdef _WIN32

namespace {
BOOL WINAPI SystemLockFileEx(HANDLE h, DWORD flags, DWORD reserved, DWORD low, DWORD high,
                             LPOVERLAPPED o) {
  return ::LockFileEx(h, flags, reserved, low, high, o);
}
BOOL WINAPI SystemUnlockFileEx(HANDLE h, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED o) {
  return ::UnlockFileEx(h, reserved, low, high, o);
}
}  // namespace

const FileLockApi& SystemFileLockApi() {
  static const FileLockApi api{::CreateFileA, ::CloseHandle, SystemLockFileEx, SystemUnlockFileEx,
                               ::WriteFile,   ::ReadFile,    ::Sleep};
  return api;
}

NumberLock::NumberLock() : api_(SystemFileLockApi()) {}

NumberLock::~NumberLock() { Release(); }

bool NumberLock::Take(const std::string& target, double seconds, std::string& error) {
  Release();
  const std::string lockPath = LockPathOf(target);
  handle_ = api_.CreateFileA(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    error = lockPath + ": cannot be opened (Windows error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(seconds > 0 ? seconds : 0);
  for (int attempt = 0;; ++attempt) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (api_.LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
      break;
    const DWORD why = GetLastError();
    if (why != ERROR_LOCK_VIOLATION && why != ERROR_IO_PENDING) {
      error = lockPath + ": cannot be locked (Windows error " + std::to_string(why) + ")";
      Release();
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The holder wrote its process id at the start of the file.
      char text[24] = {};
      DWORD got = 0;
      OVERLAPPED start{};
      api_.ReadFile(handle_, text, sizeof text - 1, &got, &start);
      std::string pid(text, got);
      pid.resize(pid.find_first_not_of("0123456789") == std::string::npos
                     ? pid.size()
                     : pid.find_first_not_of("0123456789"));
      error = lockPath + " stayed locked for " + SecondsText(seconds) + " s" +
              (pid.empty() ? std::string(" by another program")
                           : std::string(" by process ").append(pid));
      api_.CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
      return false;
    }
    api_.Sleep(static_cast<DWORD>(Pause(attempt).count()));
  }
  // Padded with blanks so that a longer id left by an earlier holder does
  // not show through.
  std::string pid = std::to_string(GetCurrentProcessId());
  pid.resize(12, ' ');
  DWORD wrote = 0;
  OVERLAPPED start{};
  api_.WriteFile(handle_, pid.data(), static_cast<DWORD>(pid.size()), &wrote, &start);
  return true;
}

void NumberLock::Release() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  api_.UnlockFileEx(handle_, 0, 1, 0, &at);
  api_.CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

#else

NumberLock::NumberLock() = default;

NumberLock::~NumberLock() { Release(); }

bool NumberLock::Take(const std::string& target, double seconds, std::string& error) {
  Release();
  const std::string lockPath = LockPathOf(target);
  // Readable and writable by all that the umask lets: the stations of one PC
  // may run as different users.
  fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd_ < 0) return error = lockPath + ": " + std::strerror(errno), false;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(seconds > 0 ? seconds : 0);
  for (int attempt = 0;; ++attempt) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd_, F_SETLK, &whole) == 0) return true;
    const int why = errno;
    if (why == EINTR) continue;
    if (why != EACCES && why != EAGAIN) {
      error = lockPath + ": cannot be locked: " + std::strerror(why);
      Release();
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      struct flock holder {};
      holder.l_type = F_WRLCK;
      holder.l_whence = SEEK_SET;
      const bool known = fcntl(fd_, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK &&
                         holder.l_pid > 0;
      error = lockPath + " stayed locked for " + SecondsText(seconds) + " s" +
              (known ? " by process " + std::to_string(holder.l_pid)
                     : std::string(" by another program"));
      Release();
      return false;
    }
    std::this_thread::sleep_for(Pause(attempt));
  }
}

void NumberLock::Release() {
  if (fd_ < 0) return;
  // Closing drops the process's locks on the file.
  close(fd_);
  fd_ = -1;
}

#endif

}  // namespace veltra::job
