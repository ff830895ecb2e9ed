// SPDX-License-Identifier: MIT
// How a Write ended, as a value for programs: the window shows texts, the
// command line, the benchmark and the tests look at this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltra {

enum class WriteOutcome {
  Written,            // every record and the end command acknowledged
  WaitCancelled,      // a cancel ended the wait for the bootloader
  TransferCancelled,  // a cancel ended the transfer
  OpenFailed,         // the port could not be opened or set up
  ImageError,         // a line of the image could not be sent
  NoAnswer,           // an exchange got no answer in time
  WrongAnswer,        // an exchange got an answer other than the acknowledgement
  DeviceGone,         // the port went away (hang-up, adapter pulled out)
  WaitTimedOut,       // the bootloader did not answer in the time given
  NoSerialNumber,     // the device's number could not be taken: nothing was sent
};

// Where a Write is; Idle before the first one and after each.
enum class WritePhase { Idle, Opening, Reset, Waiting, Transfer, Restart };

// An outcome with the place it happened.
struct WriteResult {
  WriteOutcome outcome = WriteOutcome::OpenFailed;
  // ImageError: the 1-based line; NoAnswer, WrongAnswer, DeviceGone during the
  // transfer: the line of the record being sent, 0 for the end command.
  int line = 0;
  bool atEndCommand = false;
  std::vector<std::uint8_t> answer;  // WrongAnswer: the bytes that came
  // WrongAnswer: the refusal in `answer` came between answers (after the
  // answer of `line`, or after the end command's), not as an exchange's own.
  bool betweenAnswers = false;
  // WrongAnswer: after the last packet the line never went quiet, so no end
  // command was sent; `answer` holds the first bytes that kept coming.
  bool neverQuiet = false;
  int packets = 0;  // data packets acknowledged
};

// Exit statuses of the command line, one per outcome.
inline constexpr int kExitWritten = 0;
inline constexpr int kExitOther = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitOpenFailed = 3;
inline constexpr int kExitImageError = 4;
inline constexpr int kExitNoAnswer = 5;
inline constexpr int kExitWrongAnswer = 6;
inline constexpr int kExitDeviceGone = 7;
inline constexpr int kExitWaitTimedOut = 8;
// 9 is the command line's own: written, but the record was not saved.
inline constexpr int kExitNoSerialNumber = 10;
inline constexpr int kExitCancelled = 130;

int ExitStatus(WriteOutcome outcome);

// A stable lower-case name ("written", "no-answer", ...) for logs and JSON.
const char* OutcomeName(WriteOutcome outcome);

// One line for people: "no answer at line 7", "wrong answer E7 00 at line 7".
std::string DescribeResult(const WriteResult& result);

}  // namespace veltra
