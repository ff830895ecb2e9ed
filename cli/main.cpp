// veltra-loader-cli: the same Write as the window, for scripts and production
// lines. Status texts go to standard output, message boxes to standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/image_source.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/port_select.h"
#include "cli/text_view.h"
#include "cli/write_job.h"
#include "serial/serial_port.h"
#include "veltra_version.h"

using namespace veltra;
using namespace veltra::cli;

int main(int argc, char** argv) {
  KeepStandardDescriptorsOpen();
  Options options;
  std::string error;
  if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    std::fprintf(stderr, "veltra-loader-cli: %s\n\n", error.c_str());
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (options.help) {
    PrintUsage(stdout);
    return kExitWritten;
  }
  if (options.version) {
    std::printf("veltra-loader-cli %s\n", kVersion);
    return kExitWritten;
  }
  PortSource portSource;
  portSource.testRoot = options.testRoot;
  if (options.listPorts) return PrintPortList(options.json, portSource);

  TStringList lines;
  std::string imageNote;
  if (!LoadImage(options.imagePath, lines, error, &imageNote)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitImageError;
  }
  if (!imageNote.empty()) std::fprintf(stderr, "%s\n", imageNote.c_str());

  InstallInterruptHandlers();
  std::string port;
  switch (PreparePort(options.ports.front(), options.waitPortSeconds, portSource, Interrupted,
                      port)) {
    case PortReady::kReady: break;
    case PortReady::kCancelled: return InterruptExitStatus();
    case PortReady::kFailed: return kExitOpenFailed;
  }
  JobSettings settings;
  settings.port = port;
  settings.eeprom = options.eeprom;
  TextView view(IsTerminal(stdout));
  const int status = RunJob(settings, lines, view).exitStatus;
  // Cancelled by a signal: say which one, as a shell would.
  if (status == kExitCancelled && Interrupted()) return InterruptExitStatus();
  return status;
}
