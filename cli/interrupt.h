// SPDX-License-Identifier: MIT
// Ctrl-C (and the console's break), Ctrl-\ (SIGQUIT), SIGTERM and SIGHUP for
// the command line.
// A signal only leaves a note; the request is sticky: every running Write
// sees it at each of its pumping points, so one signal reaches all ports, is
// never used up by a single check nor dropped by the start of a hello wait,
// and each Write closes and releases its port on the way out.
#pragma once

namespace veltra::cli {

// Notes SIGINT, SIGTERM, SIGHUP and SIGQUIT (each interrupting a blocked
// system call; a quit must not leave the port as the Write set it up either);
// ignores SIGPIPE, so that a reader of standard output going away cannot
// kill the process while it holds a port.
void InstallInterruptHandlers();

// True once a signal has come.
bool Interrupted();

// The exit status a run ended by the signal ends with: 128 + its number, as
// a shell reports a process that the signal ended (130 for Ctrl-C, 131 for
// Ctrl-\).
int InterruptExitStatus();

// Makes sure descriptors 0, 1 and 2 are open (onto the null device where
// they were closed), so that no port opened later takes their number and
// receives text meant for the console.
void KeepStandardDescriptorsOpen();

}  // namespace veltra::cli
