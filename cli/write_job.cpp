// SPDX-License-Identifier: MIT
#include "cli/write_job.h"

#include <chrono>
#include <memory>
#include <thread>

#include "cli/interrupt.h"
#include "cli/port_check.h"
#include "engine/downloader.h"
#include "engine/packet.h"
#include "serial/net_name.h"
#include "serial/serial_port.h"

namespace veltra::cli {

namespace {

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

enum class Rearm { Armed, Interrupted };

// A device that has just been written may come back up in its bootloader and
// answer the hello again: writing it once more would be writing the same
// device twice. The next device is only taken once the line has stayed
// quiet for the gap, or once the port went away and came back (an adapter on
// the fixture unplugged with the device).
Rearm WaitForNextDevice(Downloader& engine, PortOpener& opener, const JobSettings& settings,
                        JobView& view) {
  Com& com = engine.Port();
  SerialPort* port = com.PortHandle.get();
  auto quietSince = Clock::now();
  bool announced = false;
  if (port) {
    CommTimeouts t;
    port->GetCommTimeouts(t);
    t.ReadIntervalTimeout = kWaitInterval;
    t.ReadTotalTimeoutMultiplier = kWaitMultiplier;
    t.ReadTotalTimeoutConstant = kWaitConstant;
    port->SetCommTimeouts(t);
    view.Note("waiting for the device to go (the line quiet for " +
              std::to_string(settings.rearmGapSeconds).substr(0, 4) + " s)");
    while (!Interrupted()) {
      const auto pass = Clock::now();
      port->PurgeComm(kPurgeAll);
      const std::uint8_t hello = kCmdHello;
      std::uint8_t reply = 0;
      std::uint32_t written = 0, got = 0;
      const bool wrote = port->WriteFile(&hello, 1, written);
      const bool read = port->ReadFile(&reply, 1, got);
      if (!wrote || !read) break;  // the port went away
      if (got == 1 && reply == kAnsHello) {
        quietSince = Clock::now();
        if (!announced) {
          view.Note("the device still answers: remove it to go on");
          announced = true;
        }
      } else if (Since(quietSince) >= settings.rearmGapSeconds) {
        return Rearm::Armed;
      }
      // One hello a wait pass, however fast the answer came.
      std::this_thread::sleep_until(pass + std::chrono::milliseconds(kWaitConstant));
    }
    if (Interrupted()) return Rearm::Interrupted;
  }
  // The port is gone: let it go, and take the next device once it is back.
  com.CloseCom();
  view.Note("the port went away: waiting for it to come back");
  while (!Interrupted()) {
    if (opener.Open(settings.port)) return Rearm::Armed;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return Rearm::Interrupted;
}

}  // namespace

PortRun RunPort(const JobSettings& settings, const TStringList& image, JobView& view,
                const JobOutputs& outputs) {
  const auto runStart = Clock::now();
  unsigned baud = 0;
  for (char c : settings.baud) baud = baud * 10 + static_cast<unsigned>(c - '0');
  ExchangeRecorder recorder(settings.port, baud, outputs.trace);
  LatencyNoteOpener system(MakePortOpener(), [&view](const std::string& text) { view.Note(text); });
  RecordingOpener opener(system, recorder);
  ConsoleWindow window(view, settings.eeprom, &recorder, settings.waitTimeoutSeconds);
  Downloader engine(window, opener);
  window.Attach(&engine);
  engine.Setup.PortName = settings.port;
  engine.Setup.BaudRate = settings.baud;
  engine.Setup.Eeprom = settings.eeprom ? 1 : 0;
  // Unlike the window, nobody may be watching: a port that went away ends
  // the wait rather than leaving it to a Ctrl-C.
  engine.GiveUpWhenPortGone = true;

  PortRun run;
  run.port = settings.port;
  if (IsRawSocketName(settings.port))
    view.Note(
        "a plain TCP port carries the bytes only: the reset and restart pulses (RTS, DTR) "
        "cannot be sent over it; reset the device by hand when the status line asks for power");
  bool interrupted = false;
  for (int device = 1;; ++device) {
    if (device > 1 && WaitForNextDevice(engine, opener, settings, view) == Rearm::Interrupted) {
      interrupted = true;
      break;
    }
    recorder.Reset();
    window.Begin();
    const auto start = Clock::now();
    engine.Programing(image);
    recorder.Flush();

    WriteEnd end;
    end.port = settings.port;
    end.device = device;
    end.result = engine.LastResult();
    if (end.result.outcome == WriteOutcome::WaitCancelled && window.WaitTimedOut())
      end.result.outcome = WriteOutcome::WaitTimedOut;
    end.exitStatus = ExitStatus(end.result.outcome);
    end.seconds = Since(start);
    end.answers = recorder.Figures();
    run.last = end.result;

    const bool wasDevice = end.result.outcome != WriteOutcome::WaitCancelled &&
                           end.result.outcome != WriteOutcome::WaitTimedOut &&
                           end.result.outcome != WriteOutcome::OpenFailed;
    if (wasDevice || !settings.loop) {
      (end.result.outcome == WriteOutcome::Written ? run.passed : run.failed) += 1;
    }
    end.passed = run.passed;
    end.failed = run.failed;
    if (engine.PortGone) view.Note("the port went away while waiting for the device");
    view.Finish(end);
    if (outputs.report && outputs.image)
      outputs.report->Write(ResultObject(end, *outputs.image, outputs.start));
    run.writes.push_back(end);

    if (Interrupted()) interrupted = true;
    if (!settings.loop || interrupted || !wasDevice) break;
    if (settings.count > 0 && device >= settings.count) break;
  }
  engine.Port().CloseCom();
  run.seconds = Since(runStart);

  run.exitStatus = kExitWritten;
  for (const WriteEnd& w : run.writes) {
    if (w.exitStatus != kExitWritten) {
      run.exitStatus = w.exitStatus;
      break;
    }
  }
  if (interrupted && run.exitStatus == kExitWritten) run.exitStatus = InterruptExitStatus();
  return run;
}

}  // namespace veltra::cli
