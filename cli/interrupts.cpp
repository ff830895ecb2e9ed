#include "cli/interrupts.h"

#include <csignal>
#include <initializer_list>

#ifdef _WIN32
#include "platform/windows_api.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace veltra::cli {
namespace {

volatile std::sig_atomic_t g_pending = 0;

void Note(int signal) {
  if (g_pending == 0) g_pending = signal;
}

#ifdef _WIN32
BOOL WINAPI OnConsoleCtrl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    Note(SIGINT);
    return TRUE;
  }
  return FALSE;
}
#else
void OnSignal(int signal) { Note(signal); }
#endif

}  // namespace

void InstallSignalHandlers() {
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
#else
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked wait wakes up and sees the note
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &sa, nullptr);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

int PendingSignal() { return g_pending; }

void KeepStandardDescriptorsOpen() {
#ifndef _WIN32
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // open() takes the lowest free number, which is this one.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) close(opened);
  }
#endif
}

}  // namespace veltra::cli
