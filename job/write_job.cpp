// SPDX-License-Identifier: MIT
#include "job/write_job.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "diagnosis/port_check.h"
#include "diagnosis/port_diagnosis.h"
#include "diagnosis/write_cause.h"
#include "engine/downloader.h"
#include "engine/packet.h"
#include "job/packet_join.h"
#include "job/sha256.h"
#include "ports/port_select.h"
#include "serial/openers.h"
#include "serial/serial_port.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace veltra::job {

namespace {

long CurrentProcessId() {
#ifdef _WIN32
  return 0;  // the holders are found in /proc, which Windows does not have
#else
  return static_cast<long>(getpid());
#endif
}

// The other programs that have `port` open, as the note before the first
// Write names them ("process 812 (cat)"); "" when there are none.
std::string OtherHolders(const std::string& port, const std::string& procDir) {
  const std::string note = SharedPortNote(port, CurrentProcessId(), procDir);
  const std::string from = "also open in ", to = ", without a lock";
  const auto start = note.find(from), end = note.find(to);
  if (start == std::string::npos || end == std::string::npos || end < start) return note;
  return note.substr(start + from.size(), end - start - from.size());
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

enum class Rearm { Armed, Cancelled, TimedOut, PortLost, NumberGone };

// A pseudo-terminal named by its number: once it is gone, the number goes to
// whichever terminal is opened next, another program's as likely as not, so
// nothing that comes back under it is the device that left.
bool NumberedPseudoTerminal(const std::string& name) { return name.rfind("/dev/pts/", 0) == 0; }

std::string SecondsText(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// The one line that says why a Write that crossed the line failed, after
// the window's texts; "" when it did not fail or the texts say it all.
// `sent` holds the records as sent, `window` what the wait heard.
std::string FailureCause(const WriteResult& result, const JobSettings& settings,
                         const TStringList& sent, const ConsoleWindow& window) {
  switch (result.outcome) {
    case WriteOutcome::Written:
    case WriteOutcome::WaitCancelled:
    case WriteOutcome::TransferCancelled:
    case WriteOutcome::OpenFailed:
    case WriteOutcome::NoSerialNumber: return "";
    case WriteOutcome::WaitTimedOut:
      return window.WaitTimeoutCause(SecondsText(settings.waitTimeoutSeconds));
    case WriteOutcome::DeviceGone:
      return result.line > 0 || result.atEndCommand
                 ? DescribeResult(result) + " (the port hung up)"
                 : "device gone while waiting for its power-on (the port hung up)";
    case WriteOutcome::ImageError:
    case WriteOutcome::NoAnswer:
    case WriteOutcome::WrongAnswer: break;
  }
  return ExplainResult(result, &sent);
}

// A device that has just been written comes back up in its bootloader and
// answers the hello again; a USB device may also re-enumerate at its
// restart, its port going away and coming back. Writing it once more would
// be writing the same device twice. So the next device is taken only once
// the line has stayed quiet for the whole gap: no byte at all came back
// (a late answer to an earlier hello is still the device), and a port that
// went away and came back starts the gap again. A port that stays away
// longer than settings.returnSeconds is given up, so that whatever takes
// its name later is not written unasked.
// `written` is the identity of the device behind the port at the first
// Write; a port that comes back as another is not taken.
Rearm WaitForNextDevice(Downloader& engine, PortOpener& opener, const JobSettings& settings,
                        const PortIdentity& written, JobView& view, Clock::time_point waitStart,
                        const std::function<bool()>& cancelled) {
  Com& com = engine.Port();
  const auto outOfTime = [&] {
    return settings.waitTimeoutSeconds > 0 && Since(waitStart) >= settings.waitTimeoutSeconds;
  };
  view.Note("waiting for the device to go (the line quiet for " +
            SecondsText(settings.rearmGapSeconds) + " s)");
  // As the port's name comes back it must be the same device: a
  // pseudo-terminal's name is soon given to another program, and another
  // adapter may take /dev/ttyUSB0.
  const PortSource source{settings.testRoot};
  // The processes as the tests' tree shows them, where it has its own.
  std::error_code ec;
  const std::string procDir = !settings.testRoot.empty() &&
                                      std::filesystem::is_directory(settings.testRoot + "/proc", ec)
                                  ? settings.testRoot + "/proc"
                                  : "/proc";
  std::string told;  // what came back instead, said once until it changes
  const auto notWritten = [&](const std::string& what) {
    if (what == told) return;
    told = what;
    view.Note(settings.port + " is now " + what + ": not written");
  };
  auto quietSince = Clock::now();
  bool announced = false;
  // Kept over a port that opens but cannot be set up: it is still not back.
  std::optional<Clock::time_point> goneSince;
  for (;;) {
    if (SerialPort* port = com.PortHandle.get()) {
      CommTimeouts t;
      port->GetCommTimeouts(t);
      // The whole pass is spent listening: every byte that comes is seen.
      t.ReadIntervalTimeout = 0;
      t.ReadTotalTimeoutMultiplier = 0;
      t.ReadTotalTimeoutConstant = kWaitConstant;
      port->SetCommTimeouts(t);
      bool gone = false;
      while (!cancelled()) {
        if (outOfTime()) return Rearm::TimedOut;
        const std::uint8_t hello = kCmdHello;
        std::uint8_t reply[64];
        std::uint32_t written = 0, got = 0;
        if (!port->WriteFile(&hello, 1, written) || !port->ReadFile(reply, sizeof reply, got)) {
          gone = true;
          break;
        }
        if (got > 0) {
          quietSince = Clock::now();
          if (!announced) {
            view.Note("the device still answers: remove it to go on");
            announced = true;
          }
        } else if (Since(quietSince) >= settings.rearmGapSeconds) {
          return Rearm::Armed;
        }
      }
      if (!gone) return Rearm::Cancelled;
    }
    com.CloseCom();
    if (NumberedPseudoTerminal(settings.port)) return Rearm::NumberGone;
    if (!goneSince) {
      goneSince = Clock::now();
      view.Note("the port went away: waiting up to " + SecondsText(settings.returnSeconds) +
                " s for it to come back");
    }
    for (;;) {
      if (cancelled()) return Rearm::Cancelled;
      if (outOfTime()) return Rearm::TimedOut;
      if (Since(*goneSince) >= settings.returnSeconds) return Rearm::PortLost;
      // Judged before anything opens it: another user's node (a
      // pseudo-terminal's name given to their session) is not the device
      // that left, and a terminal whose holders cannot all be seen may be
      // someone's.
      const PortIdentity now = IdentifyPort(settings.port, source);
      if (now.present && !SameDevice(written, now)) {
        notWritten(WhatCameBack(written, now));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        continue;
      }
      if (const std::string unseen = now.present ? UnseenHoldersNote(settings.port, procDir) : "";
          !unseen.empty()) {
        notWritten(unseen);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        continue;
      }
      // Only looked for here: set up below, with the line settings. A
      // terminal that another program has open is someone's, as a session's
      // is, and is not taken either: checked once the look is closed.
      if (opener.Open(settings.port)) {
        const std::string others = OtherHolders(settings.port, procDir);
        if (others.empty()) break;
        notWritten("a terminal that " + others + " has open");
      } else if (opener.LastError().kind == OpenErrorKind::SessionTerminal) {
        notWritten("the terminal of a session (" + opener.LastError().details + ")");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!com.OpenCom(settings.port, settings.baud)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    goneSince.reset();
    view.Note("the port is back: the line must stay quiet for " +
              SecondsText(settings.rearmGapSeconds) + " s");
    quietSince = Clock::now();
    announced = false;
  }
}

}  // namespace

bool Tallied(WriteOutcome outcome, bool loop) {
  return !loop || (outcome != WriteOutcome::WaitCancelled &&
                   outcome != WriteOutcome::WaitTimedOut && outcome != WriteOutcome::OpenFailed);
}

PortRun RunPort(const JobSettings& settings, const TStringList& image, JobView& view,
                const JobOutputs& outputs) {
  const auto runStart = Clock::now();
  const auto cancelled = [&outputs] { return outputs.cancelled && outputs.cancelled(); };
  const auto cancelStatus = [&outputs] {
    return outputs.cancelStatus ? outputs.cancelStatus() : kExitCancelled;
  };
  const auto report = [&outputs](const WriteEnd& end) {
    if (outputs.result) outputs.result(end);
  };
  unsigned baud = 0;
  for (char c : settings.baud) baud = baud * 10 + static_cast<unsigned>(c - '0');
  ExchangeRecorder recorder(settings.port, baud, outputs.trace);
  LatencyNoteOpener system(MakePortOpener(), [&view](const std::string& text) { view.Note(text); });
  // The Write goes on beside another reader; the note comes once the port is
  // open, so that a port that is busy instead names its holders once.
  SharedPortNoteOpener shared(system, CurrentProcessId(),
                              [&view](const std::string& text) { view.Note(text); });
  RecordingOpener opener(shared, recorder);
  ConsoleWindow window(view, settings.eeprom, &recorder, settings.waitTimeoutSeconds);
  window.SetBaud(settings.baud);
  HelloWatchOpener watched(opener, window.Hellos(), [&window] { return window.Listening(); });
  Downloader engine(window, watched);
  window.Attach(&engine);
  window.SetCancel(cancelled);
  if (outputs.timedWait) window.SetTimedWait(outputs.timedWait);
  engine.Setup.PortName = settings.port;
  engine.Setup.BaudRate = settings.baud;
  engine.Setup.Eeprom = settings.eeprom ? 1 : 0;
  // Unlike the window, nobody may be watching: a port that went away ends
  // the wait rather than leaving it to a Ctrl-C.
  engine.GiveUpWhenPortGone = true;

  PortRun run;
  run.port = settings.port;
  // Taken while the port is surely there, before a restart may take it away.
  const PortIdentity identity = settings.loop
                                    ? IdentifyPort(settings.port, PortSource{settings.testRoot})
                                    : PortIdentity{};
  bool interrupted = false;
  auto previousEnd = Clock::now();
  for (int device = 1;; ++device) {
    WriteEnd end;
    end.port = settings.port;
    end.given = settings.given;
    end.device = device;
    double waitSpent = 0;
    if (device > 1) {
      const Rearm rearm = WaitForNextDevice(engine, opener, settings, identity, view, previousEnd,
                                            cancelled);
      if (rearm == Rearm::Cancelled) {
        interrupted = true;
        break;
      }
      if (rearm != Rearm::Armed) {
        // No next device: the port's run ends with why.
        end.result.outcome = rearm == Rearm::TimedOut ? WriteOutcome::WaitTimedOut
                                                      : WriteOutcome::OpenFailed;
        if (rearm == Rearm::PortLost) {
          end.detail = "the port did not come back within " + SecondsText(settings.returnSeconds) +
                       " s: given up";
          view.Note(end.detail);
        } else if (rearm == Rearm::NumberGone) {
          end.detail = "the port went away: " + settings.port +
                       " is a pseudo-terminal's number, which the next terminal opened takes, "
                       "so nothing under it is this device any more (to follow a device that "
                       "comes back, give the loop a link to it, such as socat's link=)";
          view.Note(end.detail);
        } else {
          end.detail = "no next device answered the hello in " +
                       SecondsText(settings.waitTimeoutSeconds) + " s (--wait-timeout)";
        }
        end.exitStatus = ExitStatus(end.result.outcome);
        end.attempted = false;
        end.passed = run.passed;
        end.failed = run.failed;
        view.Finish(end);
        report(end);
        run.writes.push_back(end);
        run.last = end.result;
        break;
      }
      waitSpent = Since(previousEnd);
    }

    // Each device's own number, spent before anything of it is sent.
    const TStringList* sent = &image;
    TStringList numbered;
    std::string refused;
    bool noNumber = false;  // not the image's fault: the number could not be taken
    if (settings.serialAt && outputs.serials) {
      SerialValue value;
      if (!outputs.serials->Next(value, refused)) {
        refused = "no serial number could be taken: " + refused;
        noNumber = true;
      } else {
        end.serial = value.text;
        end.serialNumber = value.number;
        end.serialBytes = HexBytes(value.bytes);
        // Either check leaves its reason in `refused`.
        if (CheckSerialPlace(*settings.serialAt, value.bytes.size(), settings.eeprom, refused) &&
            PlaceWords(image, *settings.serialAt, SerialWords(value.bytes, *settings.serialAt),
                       numbered, refused))
          sent = &numbered;
      }
    }
    // Joined after the number is placed, so that its record joins its
    // neighbours as any other.
    JoinedImage joined;
    if (settings.packetBytes > 0 && refused.empty() &&
        JoinRecords(*sent, settings.packetBytes, joined, refused))
      sent = &joined.lines;
    end.sentSha256 = Sha256Hex(ImageText(*sent));
    if (outputs.trace) {
      outputs.trace->Line(Clock::now(), settings.port,
                          "device " + std::to_string(device) +
                              (end.serial.empty() ? "" : ": serial " + end.serial) +
                              ", image sent sha256 " + end.sentSha256);
    }

    // On record before the first byte goes, as a write-ahead log is: a
    // program killed during the Write, or between its end and its result,
    // still leaves every number that went to a device in the report.
    if (refused.empty() && !end.serial.empty() && outputs.sending && !outputs.sending(end)) {
      refused = "serial " + end.serial + " was not sent: its record could not be saved";
      noNumber = true;
    }

    const auto start = Clock::now();
    if (refused.empty()) {
      recorder.Reset();
      window.Begin(waitSpent);
      engine.Programing(*sent);
      recorder.Flush();
      end.result = engine.LastResult();
      if (settings.packetBytes > 0)
        if (const std::string cause = JoinedPacketCause(joined, end.result); !cause.empty())
          view.Note(cause);
      if (end.result.outcome == WriteOutcome::WaitCancelled && window.WaitTimedOut())
        end.result.outcome = WriteOutcome::WaitTimedOut;
      end.detail = end.result.outcome == WriteOutcome::OpenFailed
                       ? window.PortCause()
                       : FailureCause(end.result, settings, *sent, window);
      end.partly = PartlyWrittenLine(end.result);
      // Read with the port still open: on Linux the low latency asked for at
      // the open has lowered the timer by now, where it could.
      recorder.SetAdapterTimer(LatencyTimerMs(settings.port));
      end.answers = recorder.Figures();
    } else {
      // The command line's own words, not a window's box.
      view.Note(refused + "\nNothing was sent.");
      end.result.outcome = noNumber ? WriteOutcome::NoSerialNumber : WriteOutcome::ImageError;
      end.detail = refused;
      end.attempted = false;
    }
    end.exitStatus = ExitStatus(end.result.outcome);
    // The status the process ends with: 143 after SIGTERM, not Ctrl-C's 130.
    if (end.exitStatus == kExitCancelled && cancelled()) end.exitStatus = cancelStatus();
    end.seconds = Since(start);
    run.last = end.result;
    previousEnd = Clock::now();

    const bool wasDevice = end.result.outcome != WriteOutcome::WaitCancelled &&
                           end.result.outcome != WriteOutcome::WaitTimedOut &&
                           end.result.outcome != WriteOutcome::NoSerialNumber &&
                           end.result.outcome != WriteOutcome::OpenFailed;
    if (Tallied(end.result.outcome, settings.loop)) {
      (end.result.outcome == WriteOutcome::Written ? run.passed : run.failed) += 1;
    }
    end.passed = run.passed;
    end.failed = run.failed;
    if (engine.PortGone) view.Note("the port went away while waiting for the device");
    if (const SerialPort* port = engine.Port().PortHandle.get();
        port && end.result.outcome == WriteOutcome::DeviceGone && !port->LostReason().empty())
      view.Note(port->LostReason());
    view.Finish(end);
    report(end);
    run.writes.push_back(end);

    if (cancelled()) interrupted = true;
    if (!settings.loop || interrupted || !wasDevice || !refused.empty()) break;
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
  run.interrupted = interrupted;
  if (interrupted && run.exitStatus == kExitWritten) run.exitStatus = cancelStatus();
  return run;
}

}  // namespace veltra::job
