// SPDX-License-Identifier: MIT
#include "diagnosis/port_check.h"

#include <vector>

#include "diagnosis/port_diagnosis.h"
#include "engine/outcome.h"
#include "protocol/bootloader_protocol.h"
#include "serial/com.h"
#include "serial/net/net_port.h"
#include "serial/openers.h"

#ifndef _WIN32
#include "serial/posix_port.h"
#endif

namespace veltra {

namespace {

constexpr const char* kProgram = "veltra-loader-cli";

const char* LowLatencyText(const SerialPort& port) {
#ifndef _WIN32
  if (const auto* posix = dynamic_cast<const PosixPort*>(&port)) {
    switch (posix->LowLatencyState()) {
      case LowLatency::Set: return "turned on (and off again at close)";
      case LowLatency::AlreadyOn: return "already on";
      case LowLatency::Refused:
        return "not taken by this port (none needed on a UART or a pseudo-terminal)";
      case LowLatency::Unsupported: break;
    }
  }
#else
  (void)port;
#endif
  return "not available on this system";
}

struct Named {
  std::uint8_t code;
  const char* name;
};
const std::vector<Named> kLineSettings = {{telnet::kSetBaudRate, "SET-BAUDRATE"},
                                          {telnet::kSetDataSize, "SET-DATASIZE"},
                                          {telnet::kSetParity, "SET-PARITY"},
                                          {telnet::kSetStopSize, "SET-STOPSIZE"}};

// "the server answered A, B; it did not answer C (taken as accepted)".
std::string ServerAnswers(const NetPort& port, const std::vector<Named>& commands) {
  std::string yes, no;
  for (const Named& c : commands) {
    std::string& list = port.Answered().count(c.code) ? yes : no;
    list += (list.empty() ? "" : ", ") + std::string(c.name);
  }
  std::string text;
  if (!yes.empty()) text = "the server answered " + yes;
  if (!no.empty())
    text += (text.empty() ? "the server did not answer " : "; it did not answer ") + no +
            " (taken as accepted)";
  return text;
}

std::string ModemLinesText(NetPort& port) {
  if (!port.IsRfc2217())
    return "modem lines: none over plain TCP: the reset and restart pulses cannot be sent; "
           "reset the device by hand";
  const auto state = port.AskDtrState(kSettingAnswerMs);
  if (!state)
    return "modem lines: the server did not answer the question for the DTR state; DTR and "
           "RTS are sent as SET-CONTROL all the same, unanswered";
  if (*state == telnet::kDtrOn || *state == telnet::kDtrOff)
    return std::string("modem lines: the server drives them (DTR is ") +
           (*state == telnet::kDtrOn ? "on" : "off") +
           " now): the reset and restart pulses reach the port";
  return "modem lines: the server knows no DTR state (its port has no modem lines, as a "
         "pseudo-terminal has none): the reset and restart pulses may not reach the device";
}

}  // namespace

std::unique_ptr<SerialPort> SharedPortNoteOpener::Open(const std::string& name) {
  std::unique_ptr<SerialPort> port = inner_.Open(name);
  lastError_ = inner_.LastError();
  if (port && !told_) {
    told_ = true;
    if (const std::string shared = SharedPortNote(name, self_); !shared.empty()) note_(shared);
  }
  return port;
}

std::unique_ptr<SerialPort> LatencyNoteOpener::Open(const std::string& name) {
  std::unique_ptr<SerialPort> port = inner_->Open(name);
  lastError_ = inner_->LastError();
#ifndef _WIN32
  // On Windows the event character should make the timer harmless: only
  // the answer times can tell whether it does.
  if (port && !told_) {
    told_ = true;
    if (IsRawSocketName(name))
      note_(
          "a plain TCP port carries the bytes only: the reset and restart pulses (RTS, DTR) "
          "cannot be sent over it; reset the device by hand when the status line asks for power");
    if (const auto timer = LatencyTimerMs(name); timer && *timer > 1)
      note_(LatencyHint(name, *timer));
  }
#endif
  return port;
}

PortCheck RunPortCheck(const std::string& name, const std::string& baud,
                       const std::function<void(const std::string&)>& step) {
  PortCheck check;
  std::unique_ptr<PortOpener> opener = MakePortOpener();
  Com com(
      *opener, [&check](const std::string& box) { check.box = box; }, kAnsEnd);
  const auto say = [&](const std::string& text) {
    check.steps.push_back(text);
    if (step) step(text);
  };
  Com::SetUpOptions options;
  // OpenCom's record drops DTR and RTS; a check must not move them.
  options.keepModemLines = true;
  const auto net = [&com] { return dynamic_cast<NetPort*>(com.PortHandle.get()); };
  options.stepDone = [&](ComStep done) {
    switch (done) {
      case ComStep::Open:
        if (const NetPort* n = net())
          say("connected to " + n->Endpoint() +
              (n->IsRfc2217() ? "; RFC 2217 options agreed: BINARY both ways, COM-PORT-OPTION"
                              : " (plain TCP: the bytes only)"));
        else
          say("opened");
        break;
      case ComStep::ReadSettings: say("settings read"); break;
      case ComStep::WriteSettings:
        if (const NetPort* n = net(); n && !n->IsRfc2217()) {
          say("settings: none to send over plain TCP; the server's own for its port apply");
          break;
        }
        say("settings taken: " + baud +
            " baud, 8 data bits, no parity, 1 stop bit, no flow control; DTR and RTS left as "
            "they were");
        if (const NetPort* n = net()) say(ServerAnswers(*n, kLineSettings));
        break;
      case ComStep::Timeouts: say("timeouts set"); break;
      case ComStep::Purge:
        say("buffers purged");
        if (const NetPort* n = net(); n && n->IsRfc2217())
          say(ServerAnswers(*n, {{telnet::kPurgeData, "PURGE-DATA"}}));
        break;
    }
  };
  if (!com.SetUp(name, baud, options)) {
    check.cause = DescribePortFailure(*com.LastFailure());
    check.exitStatus = kExitOpenFailed;
    return check;
  }
  if (NetPort* n = net()) {
    say(ModemLinesText(*n));
  } else {
    say(std::string("low latency: ") + LowLatencyText(*com.PortHandle));
    if (const auto timer = LatencyTimerMs(name)) {
#ifdef _WIN32
      say("latency timer: " + std::to_string(*timer) +
          " ms (answers end in the event character E4, which a driver that takes it passes on "
          "at once)");
#else
      say("latency timer: " + std::to_string(*timer) + " ms");
      if (*timer > 1) check.notes.push_back(LatencyHint(name, *timer));
#endif
    }
  }
  com.CloseCom();
  say("usable");
  check.usable = true;
  check.exitStatus = kExitWritten;
  return check;
}

int CheckPort(const std::string& name, const std::string& baud, std::FILE* out, std::FILE* err) {
  const PortCheck check = RunPortCheck(name, baud, [&](const std::string& text) {
    std::fprintf(out, "%s: %s\n", name.c_str(), text.c_str());
    std::fflush(out);
  });
  if (!check.box.empty()) std::fprintf(err, "%s\n", check.box.c_str());
  if (!check.cause.empty()) std::fprintf(err, "%s: %s\n", kProgram, check.cause.c_str());
  for (const std::string& note : check.notes) std::fprintf(err, "%s: %s\n", kProgram, note.c_str());
  return check.exitStatus;
}

}  // namespace veltra
