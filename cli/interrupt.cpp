#include "cli/interrupt.h"

#include <atomic>
#include <csignal>

#include "engine/outcome.h"

#ifdef _WIN32
#include "platform/windows_api.h"
#endif

namespace veltra::cli {

namespace {

// Lock-free, so that the handler may set it from any thread.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

#ifdef _WIN32
BOOL WINAPI OnConsoleCtrl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    g_signal.store(SIGINT);
    return TRUE;
  }
  return FALSE;
}
#else
void OnSignal(int signo) { g_signal.store(signo); }
#endif

}  // namespace

void InstallInterruptHandlers() {
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
#else
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read wakes up and the cancel is seen
  sigaction(SIGINT, &sa, nullptr);
#endif
}

bool Interrupted() { return g_signal.load() != 0; }

int InterruptExitStatus() { return kExitCancelled; }

}  // namespace veltra::cli
