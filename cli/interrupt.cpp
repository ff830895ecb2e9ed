// SPDX-License-Identifier: MIT
#include "cli/interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <initializer_list>

#include "engine/outcome.h"

#ifdef _WIN32
#include "platform/windows_api.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace veltra::cli {

namespace {

// Lock-free, so that the handler may set it from any thread.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first signal decides the exit status.
void Note(int signo) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signo);
}

#ifdef _WIN32
// The numbers of the POSIX signals of the same meaning, for the exit status.
constexpr int kSigHup = 1, kSigInt = 2, kSigTerm = 15;

struct ConsoleEvent {
  DWORD type;
  int signo;
  bool processEndsOnReturn;
};
constexpr ConsoleEvent kConsoleEvents[] = {
    {CTRL_C_EVENT, kSigInt, false},
    {CTRL_BREAK_EVENT, kSigInt, false},
    // The console window was closed: the terminal hung up.
    {CTRL_CLOSE_EVENT, kSigHup, true},
    {CTRL_LOGOFF_EVENT, kSigTerm, true},
    {CTRL_SHUTDOWN_EVENT, kSigTerm, true},
};

// Windows ends the process about 5 s after a close, log-off or shutdown
// event; the handler lets it go a little earlier by itself.
constexpr DWORD kLongestReleaseWaitMs = 4500;

// Set once the ports are closed; made before any handler can run.
HANDLE ReleasedEvent() {
  static const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleCtrl(DWORD type) { return HandleConsoleEvent(type) ? TRUE : FALSE; }
#else
void OnSignal(int signo) { Note(signo); }
#endif

}  // namespace

#ifdef _WIN32
ConsoleEventAction ConsoleEventActionOf(unsigned long eventType) {
  for (const ConsoleEvent& e : kConsoleEvents)
    if (e.type == eventType) return {128 + e.signo, e.processEndsOnReturn};
  return {};
}

int HandleConsoleEvent(unsigned long eventType) {
  for (const ConsoleEvent& e : kConsoleEvents) {
    if (e.type != eventType) continue;
    // Runs on a thread of its own: the Write sees the note at its next
    // pumping point, stops and closes its port, and the program returns
    // from main, which sets the event.
    Note(e.signo);
    if (e.processEndsOnReturn) WaitForSingleObject(ReleasedEvent(), kLongestReleaseWaitMs);
    return 1;
  }
  return 0;
}

void ReleasePending() { SetEvent(ReleasedEvent()); }
#endif

void InstallInterruptHandlers() {
#ifdef _WIN32
  ReleasedEvent();
  // At exit, after main() has returned and closed every port.
  static const bool once = [] { return std::atexit(ReleasePending) == 0; }();
  (void)once;
  SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
#else
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read wakes up and the cancel is seen
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signo, &sa, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

bool Interrupted() { return g_signal.load() != 0; }

int InterruptExitStatus() {
  const int signo = g_signal.load();
  return signo == 0 ? kExitCancelled : 128 + signo;
}

void KeepStandardDescriptorsOpen() {
#ifndef _WIN32
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // open() takes the lowest free number: this one, as those below are open.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) close(opened);
  }
#endif
}

}  // namespace veltra::cli
