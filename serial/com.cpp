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

bool Com::Fail(const char* message) {
  // A port that could not be set up is of no use to anyone: let it go now
  // rather than keep it held until the window closes.
  PortHandle.reset();
  show_(message);
  return false;
}

bool Com::OpenCom(const std::string& name, const std::string& baudText) {
  // The previous Write leaves its port open; an exclusive port would refuse
  // a second open of itself, so release the old handle first.
  CloseCom();
  PortHandle = opener_.Open(name);
  if (!PortHandle) return Fail("Open port error !");

  Dcb dcb;
  if (!PortHandle->GetCommState(dcb)) return Fail("Read port parameters error !");

  std::uint32_t baud = 0;
  if (!ParseBaud(baudText, baud)) return Fail("Write port parameters error !");
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = kNoParity;
  dcb.StopBits = kOneStopBit;
  dcb.Flags = kDcbBinaryOnly;
  if (!PortHandle->SetCommState(dcb)) return Fail("Write port parameters error !");

  if (!PortHandle->SetCommTimeouts(kDefaultTimeouts))
    return Fail("Set communication timeout error !");

  if (!PortHandle->PurgeComm(kPurgeAll)) return Fail("Clear buffers error !");
  return true;
}

void Com::CloseCom() { PortHandle.reset(); }

}  // namespace veltra
