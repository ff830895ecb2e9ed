// SPDX-License-Identifier: MIT
#include "job/output_check.h"

#include <filesystem>
#include <optional>

#include "job/number_lock.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace veltra::job {

namespace {

struct Identity {
  bool exists = false;
  unsigned long long device = 0, inode = 0, rdev = 0;
  bool characterDevice = false, fifo = false, directory = false;
  std::string canonical;  // for files not made yet
};

Identity Identify(const std::string& path) {
  Identity id;
  std::error_code ec;
  id.canonical =
      std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec).string();
  if (ec) id.canonical = path;
#ifndef _WIN32
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.rdev = st.st_rdev;
    id.characterDevice = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    id.fifo = S_ISFIFO(st.st_mode);
    id.directory = S_ISDIR(st.st_mode);
  }
#else
  id.exists = std::filesystem::exists(path, ec);
  id.directory = std::filesystem::is_directory(path, ec);
#endif
  return id;
}

bool Same(const Identity& a, const Identity& b) {
  if (a.exists && b.exists) {
#ifndef _WIN32
    if (a.characterDevice && b.characterDevice) return a.rdev == b.rdev;
    return a.device == b.device && a.inode == b.inode;
#endif
  }
  return a.canonical == b.canonical;
}

// The null and full devices take any amount of output and are no device of
// anyone's; every other device may be a port or somebody's terminal.
bool HarmlessDevice(const Identity& id) {
  for (const char* name : {"/dev/null", "/dev/full"}) {
    const Identity d = Identify(name);
    if (d.exists && d.characterDevice && d.rdev == id.rdev) return true;
  }
  return false;
}

}  // namespace

bool CheckRunFiles(const std::vector<RunFile>& outputs, const std::vector<RunFile>& inputs,
                   std::string& error) {
  std::vector<Identity> outIds, inIds;
  for (const RunFile& f : outputs) outIds.push_back(Identify(f.path));
  for (const RunFile& f : inputs) inIds.push_back(Identify(f.path));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const RunFile& f = outputs[i];
    const Identity& id = outIds[i];
    const std::string name = f.option + " " + f.path;
    if (id.directory) return error = name + " is a directory", false;
    if (id.fifo) return error = name + " is a FIFO: it would block until someone reads it", false;
    if (id.characterDevice && !HarmlessDevice(id))
      return error = name + " is a terminal or other device, not a file", false;
    for (std::size_t j = 0; j < inputs.size(); ++j)
      if (Same(id, inIds[j]))
        return error = name + " is the same file as " + inputs[j].option + " " + inputs[j].path,
               false;
    for (std::size_t j = 0; j < i; ++j)
      if (Same(id, outIds[j]) && !(id.characterDevice && HarmlessDevice(id)))
        return error = name + " is the same file as " + outputs[j].option + " " + outputs[j].path,
               false;
  }
  return true;
}

bool CheckNumberCompanions(const std::vector<RunFile>& outputs,
                           const std::vector<RunFile>& numberFiles, std::string& error) {
  for (const RunFile& n : numberFiles) {
    const std::string target = FollowLinks(n.path);
    for (const RunFile& f : outputs) {
      const std::string what = CompanionOf(target, f.path);
      if (!what.empty())
        return error = f.option + " " + f.path + " is " + what + " of " + n.option + " " + n.path,
               false;
    }
  }
  return true;
}

bool CheckDistinctPorts(const std::vector<RunFile>& ports, std::string& error) {
  std::vector<Identity> ids;
  for (const RunFile& p : ports) ids.push_back(Identify(p.path));
  for (std::size_t i = 0; i < ports.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (Same(ids[i], ids[j]))
        return error = "--port " + ports[j].option + " and --port " + ports[i].option +
                       " are the same device (" + ports[i].path + ")",
               false;
  return true;
}

}  // namespace veltra::job
