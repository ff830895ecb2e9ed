// SPDX-License-Identifier: MIT
#include "serial/com.h"

#include <charconv>

namespace veltra {

namespace {

bool ParseBaud(const std::string& text, std::uint32_t& baud) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, baud);
  return ec == std::errc() && end == last && baud > 0;
}

}  // namespace

bool Com::Fail(const std::string& name, ComStep step, const char* message) {
  // A port that could not be set up is of no use to anyone: let it go now
  // rather than keep it held until the window closes.
  OpenError error = opener_.LastError();
  if (step != ComStep::Open) error = {OpenErrorKind::None, 0, "", PortHandle->LostReason()};
  PortHandle.reset();
  lastFailure_ = PortFailure{name, step, error};
  show_(message);
  return false;
}

bool Com::OpenCom(const std::string& name, const std::string& baudText) {
  return SetUp(name, baudText, {});
}

bool Com::SetUp(const std::string& name, const std::string& baudText, const SetUpOptions& options) {
  const auto done = [&options](ComStep step) {
    if (options.stepDone) options.stepDone(step);
  };
  // The previous Write leaves its port open; an exclusive port would refuse
  // a second open of itself, so release the old handle first.
  CloseCom();
  lastFailure_.reset();
  PortHandle = opener_.Open(name);
  if (!PortHandle) return Fail(name, ComStep::Open, "Open port error !");
  done(ComStep::Open);

  Dcb dcb;
  if (!PortHandle->GetCommState(dcb))
    return Fail(name, ComStep::ReadSettings, "Read port parameters error !");
  done(ComStep::ReadSettings);

  std::uint32_t baud = 0;
  if (!ParseBaud(baudText, baud))
    return Fail(name, ComStep::WriteSettings, "Write port parameters error !");
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = kNoParity;
  dcb.StopBits = kOneStopBit;
  const std::uint32_t lines = kDcbDtrControlMask | kDcbRtsControlMask;
  dcb.Flags = kDcbBinaryOnly | (options.keepModemLines ? dcb.Flags & lines : 0);
  dcb.EvtChar = eventChar_;
  if (!PortHandle->SetCommState(dcb))
    return Fail(name, ComStep::WriteSettings, "Write port parameters error !");
  done(ComStep::WriteSettings);

  if (!PortHandle->SetCommTimeouts(kDefaultTimeouts))
    return Fail(name, ComStep::Timeouts, "Set communication timeout error !");
  done(ComStep::Timeouts);

  if (!PortHandle->PurgeComm(kPurgeAll)) return Fail(name, ComStep::Purge, "Clear buffers error !");
  done(ComStep::Purge);
  return true;
}

void Com::CloseCom() { PortHandle.reset(); }

}  // namespace veltra
