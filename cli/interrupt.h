// SPDX-License-Identifier: MIT
// Ctrl-C (and the console's break), Ctrl-\ (SIGQUIT), SIGTERM and SIGHUP for
// the command line; on Windows the console's events: Ctrl-C, Ctrl-Break, its
// window closed, the user logging off and the system shutting down.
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

#ifdef _WIN32
// What a console event does: the exit status of the run it ends (as the
// POSIX signal of the same meaning would give: 130 for Ctrl-C and Break, 129
// for the console closed under it, 143 for log-off and shutdown), and whether
// the system ends the process as soon as the handler returns, so that the
// handler must first wait for the ports to be released. Status 0: an event
// this program leaves to the system.
struct ConsoleEventAction {
  int exitStatus = 0;
  bool processEndsOnReturn = false;
};
ConsoleEventAction ConsoleEventActionOf(unsigned long eventType);

// The handler installed by InstallInterruptHandlers(), for a test to call:
// notes the event; for the events that end the process, waits until
// ReleasePending() has been called (at the program's exit, once every port
// is closed) or the system's few seconds are nearly up.
int HandleConsoleEvent(unsigned long eventType);
void ReleasePending();
#endif

// Makes sure descriptors 0, 1 and 2 are open (onto the null device where
// they were closed), so that no port opened later takes their number and
// receives text meant for the console.
void KeepStandardDescriptorsOpen();

}  // namespace veltra::cli
