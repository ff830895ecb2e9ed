// How the command-line loader takes the signals that end it: each one only
// leaves a note, which the running Write reads at its next pumping point, so
// that the port is always closed and released on the way out.
#pragma once

namespace veltra::cli {

// SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C and Ctrl-Break, noted as
// SIGINT) are noted and interrupt a blocked system call; SIGPIPE is ignored,
// so that a reader of standard output going away cannot kill the process
// while it holds the port.
void InstallSignalHandlers();

// The first signal noted, 0 while none came. It stays noted for the rest of
// the run: a Write must not lose it to the start of its hello wait.
int PendingSignal();

// Exit status for a run ended by `signal`: 128 + its number, as a shell
// reports a process that a signal ended.
inline int SignalExitStatus(int signal) { return 128 + signal; }

// Makes sure descriptors 0, 1 and 2 are open (onto /dev/null where they were
// closed), so that no port or file opened later can take their place and
// receive text meant for the console.
void KeepStandardDescriptorsOpen();

}  // namespace veltra::cli
