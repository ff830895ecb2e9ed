// SPDX-License-Identifier: MIT
// The files a run writes (trace, report, serial counter and list), checked
// before any of them is opened and before a byte goes to a device: opening
// a trace over the image would destroy it, appending a report to a port
// would send it to the device, and a FIFO nobody reads blocks the run with
// no word said.
#pragma once

#include <string>
#include <vector>

namespace veltra::job {

struct RunFile {
  std::string option;  // "--trace"
  std::string path;
};

// Refuses a file to be written that is a directory, a FIFO, a terminal or
// other device (the null and full devices excepted), one of `inputs` (the
// image, the ports) or another of `outputs`. False with a message that names
// both where two are the same file.
bool CheckRunFiles(const std::vector<RunFile>& outputs, const std::vector<RunFile>& inputs,
                   std::string& error);

// Refuses an output that is the lock file or a temporary file of one of
// `numberFiles` (the counter, the list), which the numbering writes beside
// it while the run goes: the output would be lost, or the counter.
bool CheckNumberCompanions(const std::vector<RunFile>& outputs,
                           const std::vector<RunFile>& numberFiles, std::string& error);

// Two --port names that reach the same device (a link and its node,
// "./name", "/dev//pts/3"): false with a message naming both.
bool CheckDistinctPorts(const std::vector<RunFile>& ports, std::string& error);

}  // namespace veltra::job
