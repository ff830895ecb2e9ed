// SPDX-License-Identifier: MIT
#include "serial/serial_port.h"

#ifdef _WIN32
#include "serial/win_port.h"
#else
#include "serial/posix_port.h"
#endif

namespace veltra {

std::unique_ptr<PortOpener> MakePortOpener() {
#ifdef _WIN32
  return std::make_unique<WinPortOpener>();
#else
  return std::make_unique<PosixPortOpener>();
#endif
}

}  // namespace veltra
