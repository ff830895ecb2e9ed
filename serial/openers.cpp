// SPDX-License-Identifier: MIT
#include "serial/openers.h"

#include "serial/net/net_name.h"
#include "serial/net/net_port.h"

#ifdef _WIN32
#include "serial/win_port.h"
#else
#include "serial/posix_port.h"
#endif

namespace veltra {

namespace {

bool AnyName(const std::string&) { return true; }

}  // namespace

std::unique_ptr<SerialPort> OpenerTable::Open(const std::string& name) {
  for (OpenerRow& row : rows_) {
    if (!row.takes(name)) continue;
    std::unique_ptr<SerialPort> port = row.opener->Open(name);
    lastError_ = row.opener->LastError();
    return port;
  }
  lastError_ = OpenError{OpenErrorKind::NoSuchPort, 0, "", ""};
  return nullptr;
}

std::unique_ptr<PortOpener> MakePortOpener() {
  std::vector<OpenerRow> rows;
  rows.push_back({IsNetName, std::make_unique<NetPortOpener>()});
#ifdef _WIN32
  rows.push_back({AnyName, std::make_unique<WinPortOpener>()});
#else
  rows.push_back({AnyName, std::make_unique<PosixPortOpener>()});
#endif
  return std::make_unique<OpenerTable>(std::move(rows));
}

}  // namespace veltra
