// SPDX-License-Identifier: MIT
// Why a port could not be opened or set up, as the system told it. The
// message boxes keep their fixed texts; this is what a console or a window
// with room for a second line can add.
#pragma once

#include <string>

namespace veltra {

enum class OpenErrorKind {
  None,        // nothing failed, or the opener gave no reason
  NoSuchPort,  // no node by that name, or no device behind it
  PermissionDenied,
  Busy,             // held by another program (or another opener of ours)
  NotASerialPort,   // a regular file, a directory, /dev/null, ...
  OwnTerminal,      // the terminal this program itself runs in
  SessionTerminal,  // the controlling terminal of some session (someone's shell)
  // Ports over the network (rfc2217://, socket://).
  BadName,     // not HOST:PORT after the scheme
  Unresolved,  // the host name does not resolve
  Refused,     // nothing listens there
  NoAnswer,    // the connection was not answered in time
  NotRfc2217,  // it answered, but not as an RFC 2217 server
  Other,
};

struct OpenError {
  OpenErrorKind kind = OpenErrorKind::None;
  int code = 0;            // errno, or GetLastError() on Windows; 0 if none
  std::string systemText;  // the system's own words for `code`
  // What the opener itself can add (the address it tried, what to do
  // instead); said after the cause when not empty.
  std::string details;
};

// The category of an errno value met while opening or locking a terminal.
OpenErrorKind KindOfErrno(int error);
// `error` with its category and the C library's text for it.
OpenError ErrnoError(int error);
OpenError ErrnoError(int error, OpenErrorKind kind);

// "no such port", "permission denied", ...
const char* KindName(OpenErrorKind kind);

// The steps of OpenCom, in their order.
enum class ComStep { Open, ReadSettings, WriteSettings, Timeouts, Purge };

// The step of OpenCom that failed on `port`; `error` is the opener's reason
// when the open itself failed, and whatever the backend knew otherwise.
struct PortFailure {
  std::string port;
  ComStep step = ComStep::Open;
  OpenError error;
};

}  // namespace veltra
