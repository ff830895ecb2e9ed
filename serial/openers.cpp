// SPDX-License-Identifier: MIT
#include "serial/net/net_port.h"
#include "serial/serial_port.h"

#ifdef _WIN32
#include "serial/win_port.h"
#else
#include "serial/posix_port.h"
#endif

namespace veltra {

std::unique_ptr<PortOpener> MakePortOpener() {
#ifdef _WIN32
  auto local = std::make_unique<WinPortOpener>();
#else
  auto local = std::make_unique<PosixPortOpener>();
#endif
  return std::make_unique<DispatchingOpener>(std::move(local), std::make_unique<NetPortOpener>());
}

}  // namespace veltra
