// SPDX-License-Identifier: MIT
#include "ports/port_list.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "serial/serial_port.h"
#include "serial/system_file.h"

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
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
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
std::vector<std::string> NamesIn(const std::string& dir, const std::string& prefix, bool numbered) {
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

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The node a name ends at, links followed; the name itself when it cannot be
// followed (a dangling link names no device anyone can open anyway).
std::string Resolved(const std::string& path) {
  std::error_code ec;
  const fs::path c = fs::canonical(path, ec);
  return ec ? path : c.string();
}

// One line of a sysfs attribute, without its line end; "" for a device that
// was unplugged while it was looked at.
std::string Attribute(const fs::path& file) { return SystemFileLine(file.string()); }

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// What sysfs knows about terminal `tty`: its driver and, when it sits on a
// USB device, that device's identity. False when sysfs shows no hardware
// behind it that is worth listing: an 8250 slot without a UART, or a ttyS
// whose slot cannot be told without opening it.
bool ReadSysfs(const PortRoots& roots, const std::string& tty, PortInfo& info) {
  const bool slot = StartsWith(tty, "ttyS");
  if (roots.sys.empty()) return !slot;
  const fs::path base = fs::path(roots.sys) / "class" / "tty" / tty;
  // The 8250 driver creates a node for every slot it may drive, with or
  // without a UART behind it; the UART type tells, 0 being "unknown".
  const fs::path typeFile = base / "type";
  if (Exists(typeFile)) {
    const std::string type = Attribute(typeFile);
    if (type.empty() || type == "0") return false;
  } else if (slot) {
    return false;
  }

  // Up from the port to the USB device that carries it (through its
  // interface), staying inside the sysfs tree. The driver is the nearest
  // one on the way but the serial core's own layers, which newer kernels
  // put between a UART and its driver.
  std::error_code ec;
  const fs::path top = fs::canonical(roots.sys, ec);
  if (ec) return true;
  fs::path at = fs::canonical(base / "device", ec);
  if (ec) return true;
  fs::path below;
  for (int depth = 0; depth < 8; ++depth) {
    const fs::path driver = fs::read_symlink(at / "driver", ec);
    if (!ec && info.driver.empty() &&
        driver.parent_path().parent_path().filename() != "serial-base")
      info.driver = driver.filename().string();
    if (Exists(at / "idVendor") && Exists(at / "idProduct")) {
      info.vid = Lower(Attribute(at / "idVendor"));
      info.pid = Lower(Attribute(at / "idProduct"));
      info.serial = Attribute(at / "serial");
      info.manufacturer = Attribute(at / "manufacturer");
      info.product = Attribute(at / "product");
      if (!below.empty()) info.interfaceNumber = Lower(Attribute(below / "bInterfaceNumber"));
      // The kernel names a USB device by its bus and the ports on its way,
      // and an interface after it: the place stays with the socket.
      info.usbPlace = (below.empty() ? at : below).filename().string();
      break;
    }
    const fs::path up = at.parent_path();
    if (up == at || !StartsWith(up.string(), top.string()) || up == top) break;
    below = at;
    at = up;
  }
  return true;
}

// The links in /dev/serial/<kind>, by the node they end at.
std::map<std::string, std::vector<std::string>> LinksTo(const std::string& dir,
                                                        std::set<std::string>& targets) {
  std::map<std::string, std::vector<std::string>> links;
  for (const std::string& name : NamesIn(dir, "", false)) {
    const std::string link = dir + "/" + name;
    const std::string node = Resolved(link);
    if (node == link) continue;
    links[node].push_back(link);
    targets.insert(fs::path(node).filename().string());
  }
  return links;
}

// USB adapters first: they are what a person at a desk plugs in.
int Rank(const PortInfo& p) {
  const std::string tty = fs::path(p.device).filename().string();
  if (!p.vid.empty() || StartsWith(tty, "ttyUSB") || StartsWith(tty, "ttyACM")) return 0;
  if (StartsWith(tty, "rfcomm")) return 2;
  if (StartsWith(tty, "ttyS")) return 3;
  return 1;
}

std::vector<PortInfo> ListLinux(const PortRoots& roots) {
  const std::string& dev = roots.dev;
  std::set<std::string> ttys;
  for (const char* prefix : {"ttyUSB", "ttyACM", "ttyAMA", "rfcomm", "ttyS"})
    for (const std::string& name : NamesIn(dev, prefix, true)) ttys.insert(name);
  // Any other terminal with hardware behind it (ttymxc, ttyTHS, ttyXRUSB, ...).
  if (!roots.sys.empty())
    for (const std::string& name : NamesIn(roots.sys + "/class/tty", "", false))
      if (Exists(fs::path(roots.sys) / "class" / "tty" / name / "device") &&
          Exists(fs::path(dev) / name))
        ttys.insert(name);
  std::set<std::string> linked;
  const auto byId = LinksTo(dev + "/serial/by-id", linked);
  const auto byPath = LinksTo(dev + "/serial/by-path", linked);
  for (const std::string& name : linked)
    if (Exists(fs::path(dev) / name)) ttys.insert(name);

  std::vector<PortInfo> ports;
  std::vector<std::string> nodes;  // each entry's resolved node
  std::set<std::string> seen;
  // A node before the links to it that sit in /dev beside it.
  std::vector<std::string> order(ttys.begin(), ttys.end());
  std::stable_partition(order.begin(), order.end(), [&dev](const std::string& tty) {
    std::error_code ec;
    return !fs::is_symlink(fs::path(dev) / tty, ec);
  });
  for (const std::string& tty : order) {
    PortInfo info;
    info.device = dev + "/" + tty;
    const std::string node = Resolved(info.device);
    if (!seen.insert(node).second) continue;
    if (!ReadSysfs(roots, tty, info)) continue;
    ports.push_back(std::move(info));
    nodes.push_back(node);
  }

  // udev names a by-id link after the adapter's identity. Two adapters that
  // share it (no serial number, or the same one) race for one link, which
  // then follows whichever came last: only the place they are plugged in
  // tells them apart.
  using Identity = std::tuple<std::string, std::string, std::string, std::string>;
  std::map<Identity, int> owners;
  const auto identity = [](const PortInfo& p) {
    return Identity{p.vid, p.pid, p.serial, p.interfaceNumber};
  };
  for (const PortInfo& p : ports)
    if (!p.vid.empty()) ++owners[identity(p)];

  for (std::size_t i = 0; i < ports.size(); ++i) {
    PortInfo& p = ports[i];
    const bool shared = !p.vid.empty() && owners[identity(p)] > 1;
    const auto id = byId.find(nodes[i]);
    const auto path = byPath.find(nodes[i]);
    if (path != byPath.end()) p.byPath = path->second.front();
    if (id != byId.end() && !shared)
      p.name = id->second.front();
    else if (path != byPath.end())
      p.name = path->second.front();
    else
      p.name = p.device;
  }

  std::stable_sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
    const int ra = Rank(a);
    const int rb = Rank(b);
    if (ra != rb) return ra < rb;
    return NaturalLess(a.device, b.device);
  });
  return ports;
}

// The callout nodes only: a tty.* node waits for carrier on open. Two are
// always there and are no serial line anyone plugged in.
std::vector<PortInfo> ListMacOs(const PortRoots& roots) {
  std::vector<PortInfo> ports;
  std::set<std::string> seen;
  for (const std::string& name : NamesIn(roots.dev, "cu.", false)) {
    if (name == "cu.Bluetooth-Incoming-Port" || name == "cu.debug-console") continue;
    PortInfo info;
    info.device = info.name = roots.dev + "/" + name;
    if (!seen.insert(Resolved(info.device)).second) continue;
    ports.push_back(std::move(info));
  }
  return ports;
}

}  // namespace

PortFlavour NativePortFlavour() {
#if defined(__APPLE__)
  return PortFlavour::kMacOs;
#else
  return PortFlavour::kLinux;
#endif
}

std::vector<PortInfo> ListPortInfoIn(const PortRoots& roots, PortFlavour flavour) {
  return flavour == PortFlavour::kMacOs ? ListMacOs(roots) : ListLinux(roots);
}

std::vector<std::string> ListPortsIn(const PortRoots& roots, PortFlavour flavour) {
  std::vector<std::string> names;
  for (const PortInfo& p : ListPortInfoIn(roots, flavour)) names.push_back(p.name);
  return names;
}

std::vector<PortInfo> WithPortFirst(std::vector<PortInfo> ports, const std::string& name) {
  PortInfo first;
  first.name = first.device = name;
  const std::string node = Resolved(name);
  for (auto it = ports.begin(); it != ports.end();) {
    if (it->name == name || Resolved(it->name) == node) {
      first = std::move(*it);
      first.name = name;
      it = ports.erase(it);
    } else {
      ++it;
    }
  }
  ports.insert(ports.begin(), std::move(first));
  return ports;
}

std::vector<PortInfo> ListPortInfo() { return ListPortInfoIn(PortRoots{}, NativePortFlavour()); }

std::vector<std::string> ListPorts() { return ListPortsIn(PortRoots{}, NativePortFlavour()); }

}  // namespace veltra
