// The plain text view of one port's Write: status texts on standard output,
// message boxes on standard error, a progress bar on a terminal.
#pragma once

#include <cstdio>

#include "cli/console_window.h"

namespace veltra::cli {

bool IsTerminal(std::FILE* f);

class TextView : public JobView {
 public:
  explicit TextView(bool liveBar) : liveBar_(liveBar) {}

  void Status(const std::string& text) override;
  void Progress(int position) override;
  void Box(const std::string& text) override;
  void Beep() override;
  void Note(const std::string& text) override;
  void Finish() override;

 private:
  void DrawBar();
  void ClearBar();

  bool liveBar_;
  bool barShown_ = false;
  int progress_ = -1;
};

}  // namespace veltra::cli
