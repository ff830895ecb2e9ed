// SPDX-License-Identifier: MIT
#include "job/console_window.h"

#include <thread>

#include "diagnosis/port_diagnosis.h"

namespace veltra::job {

std::string ForConsole(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i > 0 && text[i - 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

void ConsoleWindow::Begin(double waitSpent) {
  waitSpent_ = waitSpent;
  shownStatus_.clear();
  progress_ = -1;
  shownPhase_ = WritePhase::Idle;
  waitTimedOut_ = false;
  portCause_.clear();
  hellos_.Reset();
  hellosTold_ = false;
  waitedShown_ = -1;
}

void ConsoleWindow::SetStatusText(const std::string& text) {
  if (engine_ && engine_->Phase() != shownPhase_) {
    shownPhase_ = engine_->Phase();
    if (shownPhase_ == WritePhase::Waiting)
      waitStart_ = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(waitSpent_));
    if (shownPhase_ == WritePhase::Transfer) {
      transferStart_ = Clock::now();
      bytesAtTransfer_ = recorder_ ? recorder_->BytesSent() : 0;
    }
  }
  if (text == shownStatus_) return;
  shownStatus_ = text;
  view_.Status(text);
}

void ConsoleWindow::SetProgress(int position) {
  if (position == progress_) return;
  progress_ = position;
  ProgressInfo info;
  info.percent = position;
  if (shownPhase_ == WritePhase::Transfer || shownPhase_ == WritePhase::Restart) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - transferStart_).count();
    info.bytesSent = recorder_ ? recorder_->BytesSent() - bytesAtTransfer_ : 0;
    if (elapsed > 0) info.bytesPerSecond = static_cast<double>(info.bytesSent) / elapsed;
    if (position > 0) info.secondsLeft = elapsed * (100 - position) / position;
  }
  view_.Progress(info);
}

void ConsoleWindow::ShowMessage(const std::string& text) { view_.Box(text); }

void ConsoleWindow::ShowPortMessage(const std::string& text, const PortFailure& failure) {
  view_.Box(text);
  portCause_ = DescribePortFailure(failure);
  view_.Note(portCause_);
}

void ConsoleWindow::ProcessMessages() {
  if (!engine_) return;
  // A signal ends the process: like the window's close, it must hold
  // whatever the Write is doing when it is seen, and stop it from sending.
  if (cancelled_ && cancelled_()) {
    engine_->CancelRequested = true;
    engine_->CloseRequested = true;
  }
  if (engine_->Phase() != WritePhase::Waiting || shownPhase_ != WritePhase::Waiting) return;
  const double waited = std::chrono::duration<double>(Clock::now() - waitStart_).count();
  // Said once: a device that answers with other bytes is not off, and
  // waiting longer will not help.
  if (!hellosTold_ && hellos_.Evident()) {
    hellosTold_ = true;
    view_.Note(hellos_.WhileWaiting(baud_));
  }
  if (const long whole = static_cast<long>(waited); whole != waitedShown_) {
    waitedShown_ = whole;
    view_.Waiting(waited);
  }
  if (waitTimeout_ > 0 && waited >= waitTimeout_) {
    waitTimedOut_ = true;
    engine_->CancelRequested = true;
  }
}

void ConsoleWindow::TimedWait() {
  if (timedWait_)
    timedWait_();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ProcessMessages();
}

}  // namespace veltra::job
