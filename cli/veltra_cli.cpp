// veltra-loader-cli: the same Write as the window, for scripts and production
// lines. Status texts go to standard output, message boxes to standard error.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "cli/interrupts.h"
#include "engine/downloader.h"
#include "engine/image.h"
#include "resources/embedded.h"
#include "serial/serial_port.h"
#include "veltra_version.h"

#ifdef _WIN32
#include <io.h>

#include "platform/windows_api.h"
#else
#include <unistd.h>
#endif

namespace {

using namespace veltra;

#ifdef _WIN32
bool IsTerminal(std::FILE* f) { return _isatty(_fileno(f)) != 0; }
#else
bool IsTerminal(std::FILE* f) { return isatty(fileno(f)) != 0; }
#endif

constexpr const char* kAllOk = "End of writing. All OK !";

// Message texts end their first sentence with LF CR; on a console the CR
// would only move the cursor back, so show a plain line break instead.
std::string ForConsole(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i > 0 && text[i - 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

class ConsoleWindow : public WindowServices {
 public:
  ConsoleWindow(bool eeprom, bool liveBar) : eeprom_(eeprom), liveBar_(liveBar) {}

  void Attach(Downloader* engine) { engine_ = engine; }

  void SetStatusText(const std::string& text) override {
    lastStatus_ = text;
    if (text == shownStatus_) return;
    shownStatus_ = text;
    ClearBar();
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    DrawBar();
  }

  void SetProgress(int position) override {
    if (position == progress_) return;
    progress_ = position;
    if (liveBar_) {
      DrawBar();
    } else if (position > 0) {  // a Write that never started has nothing to report
      std::printf("Progress %d %%\n", position);
      std::fflush(stdout);
    }
  }

  void ShowMessage(const std::string& text) override {
    ClearBar();
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", ForConsole(text).c_str());
    std::fflush(stderr);
    DrawBar();
  }

  void ProcessMessages() override {
    // A signal ends the process: like the window's close, it must hold
    // whatever the Write is doing when it is seen.
    if (cli::PendingSignal() != 0 && engine_) {
      engine_->CancelRequested = true;
      engine_->CloseRequested = true;
    }
  }

  void TimedWait() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ProcessMessages();
  }

  void Beep() override {
    if (IsTerminal(stderr)) {
      std::fputc('\a', stderr);
      std::fflush(stderr);
    }
  }

  bool EepromChecked() override { return eeprom_; }

  void Finish() {
    if (liveBar_ && barShown_) {
      std::printf("\n");
      barShown_ = false;
    }
    std::fflush(stdout);
  }

  const std::string& LastStatus() const { return lastStatus_; }

 private:
  void DrawBar() {
    if (!liveBar_ || progress_ < 0) return;
    constexpr int kWidth = 40;
    const int filled = progress_ * kWidth / 100;
    std::printf("\r[%s%s] %3d %%", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                std::string(static_cast<std::size_t>(kWidth - filled), '.').c_str(), progress_);
    std::fflush(stdout);
    barShown_ = true;
  }
  void ClearBar() {
    if (liveBar_ && barShown_) {
      std::printf("\r\033[K");
      barShown_ = false;
    }
  }

  bool eeprom_;
  bool liveBar_;
  bool barShown_ = false;
  int progress_ = -1;
  std::string lastStatus_;
  std::string shownStatus_;
  Downloader* engine_ = nullptr;
};

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: veltra-loader-cli --port NAME [--image FILE] [--no-eeprom]\n"
               "       veltra-loader-cli --list-ports\n"
               "\n"
               "Writes the built-in firmware image (or an Intel HEX FILE) into the device\n"
               "whose bootloader answers on serial port NAME (COM3 on Windows, a device\n"
               "path such as /dev/ttyUSB0 elsewhere). Switch the device on when asked.\n"
               "Ctrl-C, SIGTERM and SIGHUP cancel; the port is released either way.\n"
               "\n"
               "  --port NAME    the serial port, passed to the system unchanged\n"
               "  --image FILE   write this Intel HEX file instead of the built-in image\n"
               "  --no-eeprom    do not send records of the EEPROM data area\n"
               "  --list-ports   list the serial ports present and exit\n"
               "  --version      print the version and exit\n"
               "\n"
               "Exit status: 0 written and acknowledged, 130 cancelled by Ctrl-C, 143 by\n"
               "SIGTERM, 129 by SIGHUP, 1 failed, 2 usage.\n");
}

}  // namespace

int main(int argc, char** argv) {
  cli::KeepStandardDescriptorsOpen();
  std::string port;
  std::string imagePath;
  bool havePort = false;
  bool haveImage = false;
  bool eeprom = true;
  bool listPorts = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--port" || arg == "--image") && i + 1 < argc) {
      (arg == "--port" ? port : imagePath) = argv[++i];
      (arg == "--port" ? havePort : haveImage) = true;
    } else if (arg == "--no-eeprom") {
      eeprom = false;
    } else if (arg == "--list-ports") {
      listPorts = true;
    } else if (arg == "--version") {
      std::printf("veltra-loader-cli %s\n", kVersion);
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "veltra-loader-cli: %s: %s\n\n",
                   (arg == "--port" || arg == "--image") ? "missing value for" : "unknown argument",
                   arg.c_str());
      Usage(stderr);
      return 2;
    }
  }

  if (listPorts) {
    for (const std::string& name : ListPorts()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (!havePort || port.empty()) {
    std::fprintf(stderr, "veltra-loader-cli: --port NAME is required\n\n");
    Usage(stderr);
    return 2;
  }

  TStringList lines;
  std::string error;
  if (haveImage) {
    if (!LoadImageFile(imagePath, lines, error)) {
      std::fprintf(stderr, "%s\nNothing was sent.\n", error.c_str());
      return 1;
    }
  } else {
    EmbeddedResources resources;
    if (!LoadImageResource(resources, kImageResourceName, lines, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }

  cli::InstallSignalHandlers();
  ConsoleWindow window(eeprom, IsTerminal(stdout));
  std::unique_ptr<PortOpener> opener = MakePortOpener();
  Downloader engine(window, *opener);
  window.Attach(&engine);
  engine.Setup.PortName = port;
  engine.Setup.BaudRate = "19200";
  engine.Setup.Eeprom = eeprom ? 1 : 0;
  // An adapter pulled out will not come back by itself: a script waiting
  // on us would wait for ever.
  engine.GiveUpWhenPortGone = true;

  engine.Programing(lines);
  window.Finish();
  engine.Port().CloseCom();

  if (const int signal = cli::PendingSignal()) return cli::SignalExitStatus(signal);
  if (engine.PortGone) {
    std::fprintf(stderr,
                 "The port %s went away while waiting for the device (unplugged or hung up).\n"
                 "Nothing was written.\n",
                 port.c_str());
    return 1;
  }
  const std::string& status = window.LastStatus();
  if (status == kAllOk) return 0;
  if (status == "Cancel of writing !" || status == "Cancel of waiting POWER ON") return 130;
  return 1;
}
