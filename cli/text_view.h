// SPDX-License-Identifier: MIT
// The views of a port's Write for people: plain lines (status texts on one
// stream, message boxes on standard error), with a live progress line on a
// terminal; several ports share a board of one live line each.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "job/console_window.h"

namespace veltra::cli {

using job::JobView;
using job::ProgressInfo;
using job::WriteEnd;

bool IsTerminal(std::FILE* f);

// Whole lines from several threads must not interleave.
std::mutex& OutputMutex();

// "4.3 KiB  1.9 KiB/s  7 s left"
std::string ProgressDetails(const ProgressInfo& p);
std::string AnswerTimesLine(const AnswerTimes& a);
std::string LatencyHint(const AnswerTimes& a, unsigned baud);

class TextView : public JobView {
 public:
  // Status texts go to `out`; each line starts with `prefix` ("" for one port).
  TextView(std::FILE* out, std::string prefix, bool liveBar, unsigned baud)
      : out_(out), prefix_(std::move(prefix)), liveBar_(liveBar), baud_(baud) {}

  void Status(const std::string& text) override;
  void Progress(const ProgressInfo& progress) override;
  void Box(const std::string& text) override;
  void Beep() override;
  void Note(const std::string& text) override;
  // On a terminal, a live line under the status: how long it has waited.
  void Waiting(double seconds) override;
  void Finish(const WriteEnd& end) override;
  // With --loop: a tally line after each device.
  void ShowTally(bool show) { showTally_ = show; }

 private:
  void DrawBar();
  void ClearBar();
  void Line(std::FILE* to, const std::string& text);

  std::FILE* out_;
  std::string prefix_;
  bool liveBar_;
  unsigned baud_;
  bool barShown_ = false;
  ProgressInfo progress_;
  bool haveProgress_ = false;
  double waited_ = -1;  // seconds of the wait for the power-on; -1 when none runs
  int shownTenth_ = 0;  // without a live bar: the last tenth of the way told
  bool showTally_ = false;
};

// One live line per port on a terminal, redrawn in place.
class LiveBoard {
 public:
  LiveBoard(std::FILE* out, std::vector<std::string> ports);
  void Set(std::size_t row, const std::string& text);
  // Prints `text` above the board (to `to`), then draws the board again.
  void Above(std::FILE* to, const std::string& text);
  const std::string& Port(std::size_t row) const { return ports_[row]; }
  // Leaves the board where it is; later output goes below it.
  void Close();

 private:
  void DrawLocked();
  void EraseLocked();

  std::FILE* out_;
  std::vector<std::string> ports_;
  std::vector<std::string> rows_;
  std::size_t width_ = 0;
  bool drawn_ = false;
};

class BoardView : public JobView {
 public:
  BoardView(LiveBoard& board, std::size_t row, unsigned baud)
      : board_(board), row_(row), baud_(baud) {}

  void Status(const std::string& text) override;
  void Progress(const ProgressInfo& progress) override;
  void Box(const std::string& text) override;
  void Beep() override {}
  void Note(const std::string& text) override;
  void Waiting(double seconds) override;
  void Finish(const WriteEnd& end) override;

 private:
  void Draw();
  LiveBoard& board_;
  std::size_t row_;
  unsigned baud_;
  std::string status_;
  std::string tail_;
  bool tailIsWait_ = false;  // the tail tells the wait, not the transfer
};

// Sends every event to two views (people on standard error, events as JSON).
class TeeView : public JobView {
 public:
  TeeView(JobView& a, JobView& b) : a_(a), b_(b) {}
  void Status(const std::string& t) override { a_.Status(t), b_.Status(t); }
  void Progress(const ProgressInfo& p) override { a_.Progress(p), b_.Progress(p); }
  void Box(const std::string& t) override { a_.Box(t), b_.Box(t); }
  void Beep() override { a_.Beep(), b_.Beep(); }
  void Note(const std::string& t) override { a_.Note(t), b_.Note(t); }
  void Waiting(double s) override { a_.Waiting(s), b_.Waiting(s); }
  void Finish(const WriteEnd& e) override { a_.Finish(e), b_.Finish(e); }

 private:
  JobView& a_;
  JobView& b_;
};

}  // namespace veltra::cli
