// SPDX-License-Identifier: MIT
// What a person needs to hear when a port will not open: the cause in the
// system's terms and what to do about it, in one line. Shared by the command
// line (a line on standard error) and the window (the box's second line).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "serial/open_error.h"

namespace veltra {

// Where the diagnosis looks, replaceable so that a test can build the system
// it describes.
struct DiagnosisRoots {
  std::string proc = "/proc";
  std::string osRelease = "/etc/os-release";
  std::string sys = "/sys";
};

// "<port>: <cause>: <details>; <remedy>". Never empty.
std::string DescribePortFailure(const PortFailure& failure);
std::string DescribePortFailure(const PortFailure& failure, const DiagnosisRoots& roots);

// A process that has `port` open, as /proc shows it to this user.
struct PortHolder {
  long pid = 0;
  std::string command;
};
std::vector<PortHolder> PortHolders(const std::string& port, const std::string& procDir);

// A warning when processes other than `self` have `port` open without its
// lock (a terminal program, a `cat` left running): the open will succeed, but
// they may read the device's answers. Empty when there are none, when the
// lock is held (the open then fails and says by whom), and for the program
// that serves a pseudo-terminal from its other end.
std::string SharedPortNote(const std::string& port, long self,
                           const std::string& procDir = "/proc");

// The processes that could have `port` open but whose open files this user
// may not see: another user's (their /proc/PID/fd is for that user and root
// alone) whose user and groups would let them open the node. Neither root's
// nor this user's own are counted. A terminal that such a process holds may
// be someone's, and no check here can tell.
struct HiddenHolder {
  long pid = 0;
  std::string command;
  std::optional<unsigned long> uid;  // empty when even that could not be read
};
std::vector<HiddenHolder> HiddenHolders(const std::string& port,
                                        const std::string& procDir = "/proc");

// Why `port` is not taken when it has such holders, in words ("a terminal
// whose holders this user cannot all see: process 5123 (bash) of user bob
// could have it open, ..."); "" when every holder can be seen.
std::string UnseenHoldersNote(const std::string& port, const std::string& procDir = "/proc");

// The advice for a port refused for lack of permission. `nodeGroup` owns the
// node and `groupCanUse` says whether its mode lets that group read and write;
// `inGroup` is the user's membership as the group database has it,
// `inSession` as this process has it; `distroId` is ID (and ID_LIKE) of
// os-release.
std::string PermissionAdvice(const std::string& user, const std::string& nodeGroup,
                             bool groupCanUse, bool inGroup, bool inSession,
                             const std::string& distroId);

// The latency timer of the USB adapter behind `port` (Linux:
// <sys>/bus/usb-serial/devices/<tty>/latency_timer), in ms; empty where the
// system shows none.
std::optional<int> LatencyTimerMs(const std::string& port, const std::string& sysDir = "/sys");

// What a timer of `timerMs` costs and how to lower it; empty at 1 ms or less.
std::string LatencyHint(const std::string& port, int timerMs);

}  // namespace veltra
