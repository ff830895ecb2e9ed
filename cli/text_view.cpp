// SPDX-License-Identifier: MIT
#include "cli/text_view.h"

#include <algorithm>
#include <cmath>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace veltra::cli {

using namespace job;

namespace {

std::string Format(const char* format, double a, double b = 0, double c = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

std::string Bytes(double n) {
  return n < 1024 ? Format("%.0f B", n) : Format("%.1f KiB", n / 1024);
}

std::string Bar(int percent, int width) {
  const int filled = std::clamp(percent, 0, 100) * width / 100;
  std::string bar(static_cast<std::size_t>(width) + 2, '.');
  bar.front() = '[';
  bar.back() = ']';
  for (int i = 1; i <= filled; ++i) bar[static_cast<std::size_t>(i)] = '#';
  return bar;
}

// "7 s", "2 min 05 s"
std::string WaitedText(double seconds) {
  const long s = static_cast<long>(seconds);
  if (s < 60) return std::to_string(s) + " s";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%ld min %02ld s", s / 60, s % 60);
  return buf;
}

}  // namespace

bool IsTerminal(std::FILE* f) {
#ifdef _WIN32
  return _isatty(_fileno(f)) != 0;
#else
  return isatty(fileno(f)) != 0;
#endif
}

std::mutex& OutputMutex() {
  static std::mutex m;
  return m;
}

std::string ProgressDetails(const ProgressInfo& p) {
  std::string s = Bytes(static_cast<double>(p.bytesSent)) + " sent";
  if (p.bytesPerSecond > 0) s += "  " + Bytes(p.bytesPerSecond) + "/s";
  if (p.secondsLeft >= 0) s += Format("  %.0f s left", std::ceil(p.secondsLeft));
  return s;
}

std::string AnswerTimesLine(const AnswerTimes& a) {
  if (a.count == 0) return "";
  return Format("Answer times: median %.0f us, 99th percentile %.0f us", a.medianMicros,
                a.p99Micros) +
         " (" + std::to_string(a.count) + " answers)";
}

std::string LatencyHint(const AnswerTimes& a, unsigned baud) {
  const std::string late = "most answers came 10 ms or more later than the line needs at " +
                           std::to_string(baud) + " baud: ";
  const std::string readme =
      " (README, Troubleshooting: \"Writes are slow on a USB serial adapter\")";
  switch (a.late) {
    case LateAnswers::kNo: break;
    case LateAnswers::kAdapterTimer:
      if (a.timerMs) {
#ifdef _WIN32
        return late + "the adapter's latency timer of " + std::to_string(*a.timerMs) +
               " ms holds them, its driver does not pass them on at the event character" + readme;
#else
        return late + "the adapter's latency timer of " + std::to_string(*a.timerMs) +
               " ms holds them" + readme;
#endif
      }
      return late + "the adapter's latency timer seems to hold them, they come on its ticks" +
             readme;
    case LateAnswers::kSlowDevice:
      return late + "the device is slow to answer (no adapter timer shows behind this port)";
  }
  return "";
}

// --- TextView ----------------------------------------------------------------

void TextView::Line(std::FILE* to, const std::string& text) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  ClearBar();
  std::fflush(out_);
  std::fprintf(to, "%s%s\n", prefix_.c_str(), text.c_str());
  std::fflush(to);
  DrawBar();
}

void TextView::Status(const std::string& text) {
  // Any new status ends the wait's live line; the wait tells it again.
  waited_ = -1;
  Line(out_, text);
}

void TextView::Waiting(double seconds) {
  if (!liveBar_) return;
  std::lock_guard<std::mutex> lock(OutputMutex());
  waited_ = seconds;
  DrawBar();
}

void TextView::Progress(const ProgressInfo& progress) {
  progress_ = progress;
  haveProgress_ = true;
  if (liveBar_) {
    std::lock_guard<std::mutex> lock(OutputMutex());
    DrawBar();
  } else if (progress.percent == 0) {
    shownTenth_ = 0;  // a Write begins: nothing to report yet
  } else if (progress.percent / 10 > shownTenth_) {
    // A log or a pipe gets a line for each tenth of the way, not one for
    // every record.
    shownTenth_ = progress.percent / 10;
    Line(out_, "Progress " + std::to_string(progress.percent) + " %");
  }
}

void TextView::Box(const std::string& text) { Line(stderr, ForConsole(text)); }

void TextView::Note(const std::string& text) {
  if (prefix_.empty()) return Line(stderr, "veltra-loader-cli: " + text);
  // A cause that names its port already (a failed open's) is named once.
  Line(stderr, text.rfind(prefix_, 0) == 0 ? text.substr(prefix_.size()) : text);
}

void TextView::Beep() {
  if (IsTerminal(stderr)) {
    std::lock_guard<std::mutex> lock(OutputMutex());
    std::fputc('\a', stderr);
    std::fflush(stderr);
  }
}

void TextView::Finish(const WriteEnd& end) {
  {
    std::lock_guard<std::mutex> lock(OutputMutex());
    if (liveBar_ && barShown_) {
      std::fprintf(out_, "\n");
      barShown_ = false;
    }
    haveProgress_ = false;
    std::fflush(out_);
  }
  // What went wrong, after the window's texts, as the summary says it. A
  // port that would not open has had its cause under the box already.
  const bool causeShown = end.result.outcome == WriteOutcome::OpenFailed ||
                          (!end.attempted && end.result.outcome != WriteOutcome::WaitTimedOut);
  if (!end.detail.empty() && !causeShown) Note(end.detail);
  if (!end.partly.empty()) Note(end.partly);
  // Else nothing crossed the line.
  if (end.attempted && end.result.outcome != WriteOutcome::OpenFailed) {
    if (const std::string a = AnswerTimesLine(end.answers); !a.empty()) Line(out_, a);
    if (const std::string h = LatencyHint(end.answers, baud_); !h.empty()) Note(h);
    Line(out_, Format("Total time %.1f s", end.seconds));
  }
  if (showTally_) {
    Line(out_, "Device " + std::to_string(end.device) + ": " + DescribeResult(end.result) +
                   Format(", %.1f s", end.seconds) + " (passed " + std::to_string(end.passed) +
                   ", failed " + std::to_string(end.failed) + ")");
  }
}

void TextView::DrawBar() {
  if (liveBar_ && waited_ >= 0) {
    std::fprintf(out_, "\r\033[K%swaited %s", prefix_.c_str(), WaitedText(waited_).c_str());
    std::fflush(out_);
    barShown_ = true;
    return;
  }
  if (!liveBar_ || !haveProgress_) return;
  std::fprintf(out_, "\r\033[K%s%s %3d %%  %s", prefix_.c_str(), Bar(progress_.percent, 30).c_str(),
               progress_.percent, ProgressDetails(progress_).c_str());
  std::fflush(out_);
  barShown_ = true;
}

void TextView::ClearBar() {
  if (liveBar_ && barShown_) {
    std::fprintf(out_, "\r\033[K");
    barShown_ = false;
  }
}

// --- LiveBoard ---------------------------------------------------------------

LiveBoard::LiveBoard(std::FILE* out, std::vector<std::string> ports)
    : out_(out), ports_(std::move(ports)), rows_(ports_.size()) {
  for (const std::string& p : ports_) width_ = std::max(width_, p.size());
}

void LiveBoard::EraseLocked() {
  if (!drawn_) return;
  std::fprintf(out_, "\033[%zuA\r\033[J", rows_.size());
  drawn_ = false;
}

void LiveBoard::DrawLocked() {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    std::fprintf(out_, "\r\033[K%-*s  %s\n", static_cast<int>(width_), ports_[i].c_str(),
                 rows_[i].c_str());
  }
  std::fflush(out_);
  drawn_ = true;
}

void LiveBoard::Set(std::size_t row, const std::string& text) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  rows_[row] = text;
  if (drawn_) std::fprintf(out_, "\033[%zuA", rows_.size());
  DrawLocked();
}

void LiveBoard::Above(std::FILE* to, const std::string& text) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  EraseLocked();
  std::fflush(out_);
  std::fprintf(to, "%s\n", text.c_str());
  std::fflush(to);
  DrawLocked();
}

void LiveBoard::Close() {
  std::lock_guard<std::mutex> lock(OutputMutex());
  drawn_ = false;
}

// --- BoardView ---------------------------------------------------------------

void BoardView::Draw() { board_.Set(row_, status_ + (tail_.empty() ? "" : "  " + tail_)); }

void BoardView::Status(const std::string& text) {
  status_ = text;
  if (tailIsWait_) tail_.clear();
  tailIsWait_ = false;
  Draw();
}

void BoardView::Waiting(double seconds) {
  tail_ = "waited " + WaitedText(seconds);
  tailIsWait_ = true;
  Draw();
}

void BoardView::Progress(const ProgressInfo& p) {
  tailIsWait_ = false;
  tail_ = Bar(p.percent, 20) + " " + std::to_string(p.percent) + " %  " + ProgressDetails(p);
  Draw();
}

void BoardView::Box(const std::string& text) {
  board_.Above(stderr, board_.Port(row_) + ": " + ForConsole(text));
}

void BoardView::Note(const std::string& text) {
  const std::string port = board_.Port(row_) + ": ";
  board_.Above(stderr, text.rfind(port, 0) == 0 ? text : port + text);
}

void BoardView::Finish(const WriteEnd& end) {
  tail_ = DescribeResult(end.result) + Format("  %.1f s", end.seconds);
  if (end.answers.count > 0)
    tail_ += Format("  answers median %.0f us, p99 %.0f us", end.answers.medianMicros,
                    end.answers.p99Micros);
  Draw();
  if (const std::string h = LatencyHint(end.answers, baud_); !h.empty()) Note(h);
}

}  // namespace veltra::cli
