// SPDX-License-Identifier: MIT
#include "serial/open_error.h"

#include <cerrno>
#include <cstring>

namespace veltra {

OpenErrorKind KindOfErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENXIO:  // a node whose device is not there (unplugged, empty slot)
    case ENODEV:
    case ENOTDIR: return OpenErrorKind::NoSuchPort;
    case EACCES:
    case EPERM: return OpenErrorKind::PermissionDenied;
    case EBUSY:
#if EWOULDBLOCK != EBUSY
    case EWOULDBLOCK:  // another program's lock
#endif
      return OpenErrorKind::Busy;
    case ENOTTY:
    case EISDIR: return OpenErrorKind::NotASerialPort;
    default: return OpenErrorKind::Other;
  }
}

OpenError ErrnoError(int error, OpenErrorKind kind) {
  return OpenError{kind, error, std::strerror(error), {}};
}

OpenError ErrnoError(int error) { return ErrnoError(error, KindOfErrno(error)); }

const char* KindName(OpenErrorKind kind) {
  switch (kind) {
    case OpenErrorKind::None: return "no reason given";
    case OpenErrorKind::NoSuchPort: return "no such port";
    case OpenErrorKind::PermissionDenied: return "permission denied";
    case OpenErrorKind::Busy: return "busy";
    case OpenErrorKind::NotASerialPort: return "not a serial port";
    case OpenErrorKind::OwnTerminal: return "this program's own terminal";
    case OpenErrorKind::SessionTerminal: return "a session's terminal";
    case OpenErrorKind::BadName: return "not a network port name";
    case OpenErrorKind::Unresolved: return "name not resolved";
    case OpenErrorKind::Refused: return "connection refused";
    case OpenErrorKind::NoAnswer: return "no answer";
    case OpenErrorKind::NotRfc2217: return "not an RFC 2217 server";
    case OpenErrorKind::Other: break;
  }
  return "other";
}

}  // namespace veltra
