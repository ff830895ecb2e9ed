// veltra-loader-cli: the same Write as the window, for scripts and production
// lines. Status texts go to standard output, message boxes to standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/image_source.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/text_view.h"
#include "cli/write_job.h"
#include "serial/serial_port.h"
#include "veltra_version.h"

using namespace veltra;
using namespace veltra::cli;

int main(int argc, char** argv) {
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
  if (options.listPorts) {
    for (const std::string& name : ListPorts()) std::printf("%s\n", name.c_str());
    return kExitWritten;
  }

  TStringList lines;
  if (!LoadImage(options.imagePath, lines, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitImageError;
  }

  InstallInterruptHandlers();
  JobSettings settings;
  settings.port = options.ports.front();
  settings.eeprom = options.eeprom;
  TextView view(IsTerminal(stdout));
  return RunJob(settings, lines, view).exitStatus;
}
