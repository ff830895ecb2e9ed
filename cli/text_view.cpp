#include "cli/text_view.h"

#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace veltra::cli {

bool IsTerminal(std::FILE* f) {
#ifdef _WIN32
  return _isatty(_fileno(f)) != 0;
#else
  return isatty(fileno(f)) != 0;
#endif
}

void TextView::Status(const std::string& text) {
  ClearBar();
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  DrawBar();
}

void TextView::Progress(int position) {
  progress_ = position;
  if (liveBar_) {
    DrawBar();
  } else if (position > 0) {  // a Write that never started has nothing to report
    std::printf("Progress %d %%\n", position);
    std::fflush(stdout);
  }
}

void TextView::Box(const std::string& text) {
  ClearBar();
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", ForConsole(text).c_str());
  std::fflush(stderr);
  DrawBar();
}

void TextView::Note(const std::string& text) {
  ClearBar();
  std::fflush(stdout);
  std::fprintf(stderr, "veltra-loader-cli: %s\n", text.c_str());
  std::fflush(stderr);
  DrawBar();
}

void TextView::Beep() {
  if (IsTerminal(stderr)) {
    std::fputc('\a', stderr);
    std::fflush(stderr);
  }
}

void TextView::Finish() {
  if (liveBar_ && barShown_) {
    std::printf("\n");
    barShown_ = false;
  }
  std::fflush(stdout);
}

void TextView::DrawBar() {
  if (!liveBar_ || progress_ < 0) return;
  constexpr int kWidth = 40;
  const int filled = progress_ * kWidth / 100;
  std::printf("\r[%s%s] %3d %%", std::string(static_cast<std::size_t>(filled), '#').c_str(),
              std::string(static_cast<std::size_t>(kWidth - filled), '.').c_str(), progress_);
  std::fflush(stdout);
  barShown_ = true;
}

void TextView::ClearBar() {
  if (liveBar_ && barShown_) {
    std::printf("\r\033[K");
    barShown_ = false;
  }
}

}  // namespace veltra::cli
