#include "cli/write_job.h"

#include <chrono>
#include <memory>

#include "engine/downloader.h"
#include "serial/serial_port.h"

namespace veltra::cli {

JobResult RunJob(const JobSettings& settings, const TStringList& image, JobView& view) {
  const auto start = std::chrono::steady_clock::now();
  ConsoleWindow window(view, settings.eeprom);
  std::unique_ptr<PortOpener> opener = MakePortOpener();
  Downloader engine(window, *opener);
  window.Attach(&engine);
  engine.Setup.PortName = settings.port;
  engine.Setup.BaudRate = settings.baud;
  engine.Setup.Eeprom = settings.eeprom ? 1 : 0;
  // Unlike the window, nobody may be watching: a port that went away ends
  // the wait rather than leaving it to a Ctrl-C.
  engine.GiveUpWhenPortGone = true;

  engine.Programing(image);
  view.Finish();
  if (engine.PortGone) view.Note(settings.port + ": the port went away while waiting for the device");
  engine.Port().CloseCom();

  JobResult job;
  job.port = settings.port;
  job.result = engine.LastResult();
  job.exitStatus = ExitStatus(job.result.outcome);
  job.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return job;
}

}  // namespace veltra::cli
