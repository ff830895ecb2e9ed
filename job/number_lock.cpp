// SPDX-License-Identifier: MIT
#include "job/number_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "serial/system_file.h"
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

namespace {

// The process that holds an flock on the file `fd` is open on, from the
// system's table of locks (flock holders are not shown by F_GETLK); 0 when
// none is found.
long FlockHolder(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  char inode[64];
  std::snprintf(inode, sizeof inode, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  // Read as every /proc file here is: a read that fails finds no holder.
  std::string table;
  if (!ReadSystemFile("/proc/locks", table, kLockTableLimit)) return 0;
  long pid = 0;
  for (std::size_t at = 0; pid == 0 && at < table.size();) {
    const std::size_t end = std::min(table.find('\n', at), table.size());
    const std::string line = table.substr(at, end - at);
    at = end + 1;
    char kind[16] = {}, mode[16] = {}, access[16] = {}, where[64] = {};
    long who = 0;
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->".
    if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %63s", kind, mode, access, &who,
                    where) == 5 &&
        std::strcmp(kind, "FLOCK") == 0 && std::strcmp(where, inode) == 0)
      pid = who;
  }
  return pid;
}

}  // namespace

bool NumberLock::Take(const std::string& target, double seconds, std::string& error) {
  Release();
  const std::string lockPath = LockPathOf(target);
  // The companion is made with the counter's own permissions: the stations
  // of one PC may run as different users, and whoever may advance the
  // counter must be able to lock it. Never through a symbolic link: another
  // program would lock the file it names, not this one.
  // A counter not made yet gets kNewNumberFileMode less the umask
  // (ReplaceFile): so does its lock file, the open applying the umask.
  struct stat counter {};
  const bool counterThere = stat(target.c_str(), &counter) == 0;
  const mode_t mode = counterThere ? (counter.st_mode & 0777) : kNewNumberFileMode;
  bool made = true;
  fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, mode);
  if (fd_ < 0 && errno == EEXIST) {
    made = false;
    fd_ = open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  }
  if (fd_ < 0) {
    const int why = errno;
    struct stat link {};
    if (why == ELOOP || (lstat(lockPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)))
      error = lockPath +
              " is a symbolic link: refused, since programs that follow it and programs that do "
              "not would lock different files (remove it; it is made again as a plain file)";
    else
      error = lockPath + ": " + std::strerror(why);
    return false;
  }
  // The umask would narrow what the counter allows, and a lock file made
  // narrower before (by an earlier version, as root) would shut the other
  // users out; widened where this user may. A narrower lock file still
  // locks, so a failure here is not one.
  struct stat lock {};
  if (counterThere && (made || (fstat(fd_, &lock) == 0 && (lock.st_mode & 0777) != mode &&
                                (lock.st_mode & mode) == (lock.st_mode & 0777) &&
                                (geteuid() == 0 || geteuid() == lock.st_uid))))
    fchmod(fd_, mode);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(seconds > 0 ? seconds : 0);
  // Both kinds of lock, since Linux keeps them apart: an fcntl lock, which
  // F_GETLK names the holder of, and an flock, which flock(1) and many
  // scripts take.
  for (int attempt = 0;; ++attempt) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int why = 0;
    bool byFlock = false;
    if (fcntl(fd_, F_SETLK, &whole) == 0) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      why = errno;
      byFlock = true;
      whole.l_type = F_UNLCK;
      fcntl(fd_, F_SETLK, &whole);
      if (why == EWOULDBLOCK) why = EAGAIN;
    } else {
      why = errno;
    }
    if (why == EINTR) continue;
    if (why != EACCES && why != EAGAIN) {
      error = lockPath + ": cannot be locked: " + std::strerror(why);
      Release();
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      long pid = 0;
      if (byFlock) {
        pid = FlockHolder(fd_);
      } else {
        struct flock holder {};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        if (fcntl(fd_, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0)
          pid = holder.l_pid;
      }
      error = lockPath + " stayed locked for " + SecondsText(seconds) + " s" +
              (pid > 0 ? " by process " + std::to_string(pid)
                       : std::string(" by another program")) +
              (byFlock ? " (an flock)" : "");
      Release();
      return false;
    }
    std::this_thread::sleep_for(Pause(attempt));
  }
}

void NumberLock::Release() {
  if (fd_ < 0) return;
  // Closing drops the process's fcntl locks on the file and this
  // descriptor's flock.
  close(fd_);
  fd_ = -1;
}

#endif

}  // namespace veltra::job
