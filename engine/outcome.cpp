// SPDX-License-Identifier: MIT
#include "engine/outcome.h"

#include <cstdio>

namespace veltra {

int ExitStatus(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::Written: return kExitWritten;
    case WriteOutcome::WaitCancelled:
    case WriteOutcome::TransferCancelled: return kExitCancelled;
    case WriteOutcome::OpenFailed: return kExitOpenFailed;
    case WriteOutcome::ImageError: return kExitImageError;
    case WriteOutcome::NoAnswer: return kExitNoAnswer;
    case WriteOutcome::WrongAnswer: return kExitWrongAnswer;
    case WriteOutcome::DeviceGone: return kExitDeviceGone;
    case WriteOutcome::WaitTimedOut: return kExitWaitTimedOut;
    case WriteOutcome::NoSerialNumber: return kExitNoSerialNumber;
  }
  return kExitOther;
}

const char* OutcomeName(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::Written: return "written";
    case WriteOutcome::WaitCancelled: return "wait-cancelled";
    case WriteOutcome::TransferCancelled: return "transfer-cancelled";
    case WriteOutcome::OpenFailed: return "open-failed";
    case WriteOutcome::ImageError: return "image-error";
    case WriteOutcome::NoAnswer: return "no-answer";
    case WriteOutcome::WrongAnswer: return "wrong-answer";
    case WriteOutcome::DeviceGone: return "device-gone";
    case WriteOutcome::WaitTimedOut: return "wait-timed-out";
    case WriteOutcome::NoSerialNumber: return "no-serial-number";
  }
  return "unknown";
}

std::string DescribeResult(const WriteResult& r) {
  std::string where;
  if (r.atEndCommand) {
    where = " at the end command";
  } else if (r.line > 0) {
    where = " at line " + std::to_string(r.line);
  }
  switch (r.outcome) {
    case WriteOutcome::Written: return "written";
    case WriteOutcome::WaitCancelled: return "wait cancelled";
    case WriteOutcome::TransferCancelled: return "transfer cancelled";
    case WriteOutcome::OpenFailed: return "port failed to open or set up";
    case WriteOutcome::ImageError: return "image error" + where;
    case WriteOutcome::NoAnswer: return "no answer" + where;
    case WriteOutcome::WrongAnswer: {
      std::string bytes;
      char buf[4];
      for (std::uint8_t b : r.answer) {
        std::snprintf(buf, sizeof buf, " %02X", b);
        bytes += buf;
      }
      if (r.neverQuiet)
        return "the line never went quiet" +
               (r.line > 0 ? " after line " + std::to_string(r.line) : std::string()) +
               (bytes.empty() ? std::string() : " (" + bytes.substr(1) + " ... kept coming)") +
               ": no end command was sent";
      if (r.betweenAnswers)
        where = r.atEndCommand ? " after the end command's answer"
                : r.line > 0   ? " after the answer at line " + std::to_string(r.line)
                               : std::string();
      return "wrong answer" + bytes + where;
    }
    case WriteOutcome::DeviceGone: return "device gone" + where;
    case WriteOutcome::WaitTimedOut: return "power-on wait timed out";
    case WriteOutcome::NoSerialNumber: return "no serial number, nothing sent";
  }
  return "unknown";
}

}  // namespace veltra
