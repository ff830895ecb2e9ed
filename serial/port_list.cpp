#include "serial/port_list.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "serial/serial_port.h"

namespace veltra {

bool NaturalLess(const std::string& a, const std::string& b) {
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      while (i + 1 < ie && a[i] == '0') ++i;
      while (j + 1 < je && b[j] == '0') ++j;
      if (ie - i != je - j) return ie - i < je - j;
      const int c = a.compare(i, ie - i, b, j, je - j);
      if (c != 0) return c < 0;
      i = ie;
      j = je;
    } else {
      if (a[i] != b[j])
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
    }
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;  // equal but for leading zeros: any fixed order
}

namespace {

namespace fs = std::filesystem;

// The names in `dir` made of `prefix` and a number; all of them if the
// prefix is empty.
std::vector<std::string> NamesIn(const std::string& dir, const std::string& prefix,
                                 bool numbered) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (numbered &&
        (name.size() == prefix.size() ||
         !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })))
      continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end(), NaturalLess);
  return names;
}

#if defined(__linux__)
// The 8250 driver creates a ttyS node for every slot it may drive, with or
// without a UART behind it, and links each to a driver all the same. The
// UART type tells: "unknown" is a slot with nothing in it.
bool UartPresent(const std::string& devPath, const std::string& sysPath) {
  std::ifstream typeFile(sysPath + "/type");
  long type = 0;
  if (typeFile >> type) return type != PORT_UNKNOWN;
  // No sysfs attribute (older kernel): ask the port itself.
  const int fd = open(devPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  serial_struct info{};
  const bool known = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
  close(fd);
  return known;
}
#endif

}  // namespace

std::vector<std::string> ListPortsIn(const std::string& devDir,
                                     const std::string& sysTtyDir) {
  std::vector<std::string> ports;
  const auto add = [&ports](const std::string& path) {
    if (std::find(ports.begin(), ports.end(), path) == ports.end()) ports.push_back(path);
  };
#if defined(__APPLE__)
  (void)sysTtyDir;
  for (const std::string& name : NamesIn(devDir, "cu.", false)) add(devDir + "/" + name);
#else
  const std::string byId = devDir + "/serial/by-id";
  for (const std::string& name : NamesIn(byId, "", false)) add(byId + "/" + name);
  for (const char* prefix : {"ttyUSB", "ttyACM", "ttyAMA", "rfcomm"})
    for (const std::string& name : NamesIn(devDir, prefix, true)) add(devDir + "/" + name);
#if defined(__linux__)
  for (const std::string& name : NamesIn(devDir, "ttyS", true))
    if (UartPresent(devDir + "/" + name, sysTtyDir + "/" + name)) add(devDir + "/" + name);
#else
  (void)sysTtyDir;
#endif
#endif
  return ports;
}

std::vector<std::string> ListPorts() { return ListPortsIn("/dev", "/sys/class/tty"); }

}  // namespace veltra
