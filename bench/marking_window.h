// SPDX-License-Identifier: MIT
// The benchmarks' window: shows nothing, and marks the moment each exchange
// of the walk begins.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/downloader.h"
#include "engine/window_services.h"
#include "platform/clock.h"

namespace veltra::bench {

class MarkingWindow : public WindowServices {
 public:
  void SetStatusText(const std::string&) override {}
  void SetProgress(int) override {}
  void ShowMessage(const std::string& text) override {
    std::fprintf(stderr, "box: %s\n", text.c_str());
  }
  // Every exchange of the walk starts by pumping: the gaps between those
  // moments are the time each exchange takes.
  void ProcessMessages() override {
    if (engine->Phase() == WritePhase::Transfer) marks.push_back(Clock::now());
  }
  void TimedWait() override { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }
  void Beep() override {}
  bool EepromChecked() override { return true; }

  Downloader* engine = nullptr;
  std::vector<Clock::time_point> marks;
};

}  // namespace veltra::bench
