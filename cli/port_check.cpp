// SPDX-License-Identifier: MIT
#include "cli/port_check.h"

#include "engine/outcome.h"
#include "serial/com.h"
#include "serial/port_diagnosis.h"

#ifndef _WIN32
#include "serial/posix_port.h"
#endif

namespace veltra::cli {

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

}  // namespace

std::unique_ptr<SerialPort> LatencyNoteOpener::Open(const std::string& name) {
  std::unique_ptr<SerialPort> port = inner_->Open(name);
  lastError_ = inner_->LastError();
#ifndef _WIN32
  // On Windows the event character should make the timer harmless: only
  // the answer times can tell whether it does.
  if (port && !told_) {
    told_ = true;
    if (const auto timer = LatencyTimerMs(name); timer && *timer > 1)
      note_(LatencyHint(name, *timer));
  }
#endif
  return port;
}

int CheckPort(const std::string& name, const std::string& baud, std::FILE* out, std::FILE* err) {
  std::unique_ptr<PortOpener> opener = MakePortOpener();
  Com com(*opener, [err](const std::string& box) { std::fprintf(err, "%s\n", box.c_str()); });
  const auto say = [&](const std::string& text) {
    std::fprintf(out, "%s: %s\n", name.c_str(), text.c_str());
    std::fflush(out);
  };
  Com::SetUpOptions options;
  // OpenCom's record drops DTR and RTS; a check must not move them.
  options.keepModemLines = true;
  options.stepDone = [&](ComStep step) {
    switch (step) {
      case ComStep::Open: say("opened"); break;
      case ComStep::ReadSettings: say("settings read"); break;
      case ComStep::WriteSettings:
        say("settings taken: " + baud +
            " baud, 8 data bits, no parity, 1 stop bit, no flow control; DTR and RTS left as "
            "they were");
        break;
      case ComStep::Timeouts: say("timeouts set"); break;
      case ComStep::Purge: say("buffers purged"); break;
    }
  };
  if (!com.SetUp(name, baud, options)) {
    std::fprintf(err, "%s: %s\n", kProgram, DescribePortFailure(*com.LastFailure()).c_str());
    return kExitOpenFailed;
  }
  say(std::string("low latency: ") + LowLatencyText(*com.PortHandle));
  if (const auto timer = LatencyTimerMs(name)) {
#ifdef _WIN32
    say("latency timer: " + std::to_string(*timer) +
        " ms (answers end in the event character E4, which a driver that takes it passes on "
        "at once)");
#else
    say("latency timer: " + std::to_string(*timer) + " ms");
    if (*timer > 1) std::fprintf(err, "%s: %s\n", kProgram, LatencyHint(name, *timer).c_str());
#endif
  }
  com.CloseCom();
  say("usable");
  return kExitWritten;
}

}  // namespace veltra::cli
