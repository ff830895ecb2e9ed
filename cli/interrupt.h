// Ctrl-C (and the console's break) for the command line. The request is
// sticky: every running Write sees it at each of its pumping points, so one
// key press reaches all ports and is never used up by a single check.
#pragma once

namespace veltra::cli {

void InstallInterruptHandlers();

// True once an interrupt has come.
bool Interrupted();

// The exit status an interrupted run ends with.
int InterruptExitStatus();

}  // namespace veltra::cli
