#include "cli/console_window.h"

#include <thread>

#include "cli/interrupt.h"

namespace veltra::cli {

std::string ForConsole(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i > 0 && text[i - 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

void ConsoleWindow::SetStatusText(const std::string& text) {
  if (text == shownStatus_) return;
  shownStatus_ = text;
  view_.Status(text);
}

void ConsoleWindow::SetProgress(int position) {
  if (position == progress_) return;
  progress_ = position;
  view_.Progress(position);
}

void ConsoleWindow::ShowMessage(const std::string& text) { view_.Box(text); }

void ConsoleWindow::ProcessMessages() {
  // A signal ends the process: like the window's close, it must hold
  // whatever the Write is doing when it is seen, and stop it from sending.
  if (engine_ && Interrupted()) {
    engine_->CancelRequested = true;
    engine_->CloseRequested = true;
  }
}

void ConsoleWindow::TimedWait() {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ProcessMessages();
}

}  // namespace veltra::cli
