// veltra-loader-cli: the same Write as the window, for scripts and production
// lines. Status texts go to standard output, message boxes to standard error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "cli/port_select.h"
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

volatile std::sig_atomic_t g_interrupted = 0;

#ifdef _WIN32
BOOL WINAPI OnConsoleCtrl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    g_interrupted = 1;
    return TRUE;
  }
  return FALSE;
}
void InstallInterruptHandler() { SetConsoleCtrlHandler(OnConsoleCtrl, TRUE); }
bool IsTerminal(std::FILE* f) { return _isatty(_fileno(f)) != 0; }
#else
void OnInterrupt(int) { g_interrupted = 1; }
void InstallInterruptHandler() {
  struct sigaction sa{};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read wakes up and the cancel is seen
  sigaction(SIGINT, &sa, nullptr);
}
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
    if (g_interrupted && engine_) {
      g_interrupted = 0;
      engine_->CancelRequested = true;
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
               "                         [--wait-port SECONDS]\n"
               "       veltra-loader-cli --list-ports [--json]\n"
               "\n"
               "Writes the built-in firmware image (or an Intel HEX FILE) into the device\n"
               "whose bootloader answers on serial port NAME (COM3 on Windows, a device\n"
               "path such as /dev/ttyUSB0 elsewhere). Switch the device on when asked.\n"
               "Ctrl-C cancels.\n"
               "\n"
               "  --port NAME    the serial port, passed to the system unchanged; or\n"
               "                 usb:VID:PID[:SERIAL], the one USB adapter with that identity\n"
               "                 (VID and PID in hex, as --list-ports shows them)\n"
               "  --wait-port SECONDS\n"
               "                 wait up to SECONDS for the port to be plugged in first\n"
               "  --image FILE   write this Intel HEX file instead of the built-in image\n"
               "  --no-eeprom    do not send records of the EEPROM data area\n"
               "  --list-ports   list the serial ports present and exit, one a line: the\n"
               "                 name for --port, the device node, VID:PID, serial number,\n"
               "                 driver, maker and product (\"-\" where unknown)\n"
               "  --json         with --list-ports: the same as a JSON array\n"
               "  --version      print the version and exit\n"
               "\n"
               "Exit status: 0 written and acknowledged, 130 cancelled, 1 failed, 2 usage.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string port;
  std::string imagePath;
  bool havePort = false;
  bool haveImage = false;
  bool eeprom = true;
  bool listPorts = false;
  bool json = false;
  double waitSeconds = 0;
  cli::PortSource portSource;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--port" || arg == "--image") && i + 1 < argc) {
      (arg == "--port" ? port : imagePath) = argv[++i];
      (arg == "--port" ? havePort : haveImage) = true;
    } else if (arg == "--no-eeprom") {
      eeprom = false;
    } else if (arg == "--list-ports") {
      listPorts = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--wait-port" && i + 1 < argc) {
      char* end = nullptr;
      waitSeconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(waitSeconds > 0 && waitSeconds <= 86400)) {
        std::fprintf(stderr, "veltra-loader-cli: --wait-port takes seconds, above 0 and up to 86400: %s\n",
                     argv[i]);
        return 2;
      }
    } else if (arg == "--test-root" && i + 1 < argc) {
      // Not in --help: the tests' fake /dev and sysfs tree (DIR/dev, DIR/sys).
      portSource.testRoot = argv[++i];
    } else if (arg == "--version") {
      std::printf("veltra-loader-cli %s\n", kVersion);
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "veltra-loader-cli: %s: %s\n\n",
                   (arg == "--port" || arg == "--image" || arg == "--wait-port" ||
                    arg == "--test-root")
                       ? "missing value for"
                       : "unknown argument",
                   arg.c_str());
      Usage(stderr);
      return 2;
    }
  }

  if (listPorts) return cli::PrintPortList(json, portSource);
  if (!havePort || port.empty()) {
    std::fprintf(stderr, "veltra-loader-cli: --port NAME is required\n\n");
    Usage(stderr);
    return 2;
  }
  if (cli::IsUsbSelector(port)) {
    cli::UsbSelector selector;
    std::string error;
    if (!cli::ParseUsbSelector(port, selector, error)) {
      std::fprintf(stderr, "veltra-loader-cli: --port %s\n", error.c_str());
      return 2;
    }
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

  InstallInterruptHandler();
  const std::string selector = port;
  switch (cli::PreparePort(selector, waitSeconds, portSource, [] { return g_interrupted != 0; },
                           port)) {
    case cli::PortReady::kReady: break;
    case cli::PortReady::kCancelled: return 130;
    case cli::PortReady::kFailed: return 1;
  }
  ConsoleWindow window(eeprom, IsTerminal(stdout));
  std::unique_ptr<PortOpener> opener = MakePortOpener();
  Downloader engine(window, *opener);
  window.Attach(&engine);
  engine.Setup.PortName = port;
  engine.Setup.BaudRate = "19200";
  engine.Setup.Eeprom = eeprom ? 1 : 0;

  engine.Programing(lines);
  window.Finish();
  engine.Port().CloseCom();

  const std::string& status = window.LastStatus();
  if (status == kAllOk) return 0;
  if (status == "Cancel of writing !" || status == "Cancel of waiting POWER ON") return 130;
  return 1;
}
