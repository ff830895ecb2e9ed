// SPDX-License-Identifier: MIT
// The lock that makes a counter or list file safe to share between programs
// on one PC: a number is taken (read, advanced on disk) only while the lock
// is held, so that no two programs ever read the same value.
//
// The lock lives on a companion file beside the counter, FILE.lock, never on
// the counter itself: the counter is replaced by a rename at every number,
// and a lock on it would stay on the old inode, leaving the new file
// unlocked for whoever opens it next. The companion is never renamed, so
// every program locks the same inode. A symbolic link is followed first: the
// file it names is the one locked and advanced, so that a link to a counter
// elsewhere keeps working as a link.
//
// POSIX: an fcntl write lock over the whole companion (F_SETLK), whose
// holder F_GETLK shows, and an flock as well, since Linux keeps the two
// kinds apart and a planner's script may take either. The system drops both
// with the process, also after a SIGKILL. fcntl locks belong to the process,
// not to a descriptor, so the threads of one program are kept apart by the
// caller's mutex. The companion is made with the counter's permissions, so
// that every user who may advance the counter may lock it, and a companion
// that is a symbolic link is refused: programs that follow it and programs
// that do not would lock different files.
// Windows: LockFileEx on one byte far past the end of the companion, so that
// its first bytes stay readable: the holder writes its process id there,
// since Windows shows no lock's holder.
#pragma once

#include <string>

#ifdef _WIN32
#include "platform/windows_api.h"
#endif

namespace veltra::job {

// The file `path` names once its symbolic links are followed (each one's
// target read relative to the link's folder); `path` itself when it is no
// link. A dangling link gives the file it would name.
std::string FollowLinks(const std::string& path);

// The companion lock file of a counter or list (its links already followed).
std::string LockPathOf(const std::string& target);

// The permissions a counter made by a run is given, less the umask (POSIX);
// a lock file made before its counter is given the same.
inline constexpr unsigned kNewNumberFileMode = 0644;

// What `path` is to the counter or list `target`, when it is one of the
// files beside it that the numbering writes: "the lock file", "its
// temporary file" (FILE.new and FILE.new-*), else "".
std::string CompanionOf(const std::string& target, const std::string& path);

#ifdef _WIN32
// The kernel32 entry points the lock calls, replaceable so that a test can
// see what is handed to the system.
struct FileLockApi {
  HANDLE(WINAPI* CreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* CloseHandle)(HANDLE);
  BOOL(WINAPI* LockFileEx)(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED);
  BOOL(WINAPI* UnlockFileEx)(HANDLE, DWORD, DWORD, DWORD, LPOVERLAPPED);
  BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  VOID(WINAPI* Sleep)(DWORD);
};
const FileLockApi& SystemFileLockApi();
// The locked byte: offset 2^32, past any lock file's few bytes of text.
inline constexpr DWORD kLockOffsetHigh = 1;
#endif

// The exclusive lock of one counter or list, held from Take to Release (or
// the destructor).
class NumberLock {
 public:
  NumberLock();
#ifdef _WIN32
  explicit NumberLock(const FileLockApi& api) : api_(api) {}
#endif
  ~NumberLock();
  NumberLock(const NumberLock&) = delete;
  NumberLock& operator=(const NumberLock&) = delete;

  // Locks `target`'s companion, waiting up to `seconds` for another program
  // that holds it (retried every few milliseconds, asleep in between).
  // False with a message naming the file, and the holder's process id where
  // it is known, when the lock could not be had.
  bool Take(const std::string& target, double seconds, std::string& error);
  void Release();

 private:
#ifdef _WIN32
  const FileLockApi& api_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

}  // namespace veltra::job
