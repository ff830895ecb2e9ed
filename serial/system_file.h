// SPDX-License-Identifier: MIT
// The kernel's small files about things that come and go: a process's
// entry in /proc, which ends with it, even between the open and the read;
// a USB device's in /sys, gone when it is unplugged. Read with open and
// read alone, so that an entry that went away reads as one that is not
// there, and never throws (a stream's buffer does, on the ESRCH of a
// process that ended after the open).
#pragma once

#include <cstddef>
#include <string>

namespace veltra {

// Larger than any attribute or /proc/PID file that is read whole here.
constexpr std::size_t kSystemFileLimit = std::size_t{1} << 20;
// /proc/locks: a line for every lock on the machine.
constexpr std::size_t kLockTableLimit = std::size_t{64} << 20;

// The whole of the regular file at `path` into `text`. False, with errno
// set, when it cannot be opened or read, is no regular file (nothing else is
// opened for long: never a device), or holds more than `limit` bytes.
bool ReadSystemFile(const std::string& path, std::string& text,
                    std::size_t limit = kSystemFileLimit);

// The same from `fd`, already open (left open), read to its end.
bool ReadSystemFd(int fd, std::string& text, std::size_t limit = kSystemFileLimit);

// The first line of the file at `path`, without its line end and trailing
// blanks; "" when it cannot be read.
std::string SystemFileLine(const std::string& path);

// Whether the error of a /proc or /sys look says that what it was about has
// gone (the process ended, the device was unplugged), rather than that it
// is there but hidden from this user or could not be read.
bool Vanished(int error);

}  // namespace veltra
