// SPDX-License-Identifier: MIT
#include "diagnosis/port_diagnosis.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ports/port_list.h"
#include "ports/port_select.h"
#include "serial/serial_port.h"

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "serial/posix_port.h"
#include "serial/system_file.h"
#endif

namespace veltra {

namespace {

namespace fs = std::filesystem;

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string PresentPorts() {
  const std::vector<std::string> ports = ListPorts();
  if (ports.empty()) return "no serial port is present now (is the adapter plugged in?)";
  return "ports present: " + Join(ports);
}

std::string SystemSays(const OpenError& error) {
  return error.systemText.empty() ? std::string() : " (" + error.systemText + ")";
}

// A process id from its /proc entry's name; 0 for any other entry.
[[maybe_unused]] long PidOf(const std::string& name) {
  if (name.empty() || name.size() > 18 || !std::all_of(name.begin(), name.end(), ::isdigit))
    return 0;
  return std::strtol(name.c_str(), nullptr, 10);
}

// How many holders a note names before it counts the rest.
constexpr std::size_t kHoldersNamed = 3;

#ifndef _WIN32
// ID and ID_LIKE of os-release, lower case, blank-separated.
std::string DistroIds(const std::string& osRelease) {
  std::ifstream in(osRelease);
  std::string line, ids;
  while (std::getline(in, line)) {
    for (const char* key : {"ID=", "ID_LIKE="}) {
      if (line.rfind(key, 0) != 0) continue;
      std::string value = line.substr(std::string(key).size());
      value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
      std::transform(value.begin(), value.end(), value.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      ids += " " + value;
    }
  }
  return ids;
}

std::string DescribePermission(const std::string& port, const DiagnosisRoots& roots) {
  struct stat st {};
  if (stat(port.c_str(), &st) != 0) return "";
  const group* g = getgrgid(st.st_gid);
  const std::string nodeGroup = g ? g->gr_name : std::to_string(st.st_gid);
  const bool groupCanUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);

  const passwd* pw = getpwuid(geteuid());
  const std::string user = pw ? pw->pw_name : std::to_string(geteuid());
  bool inGroup = false;
  if (pw) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    inGroup = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
  }
  bool inSession = getegid() == st.st_gid;
  const int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> mine(static_cast<std::size_t>(n));
    const int got = getgroups(n, mine.data());
    if (got > 0)
      inSession = inSession ||
                  std::find(mine.begin(), mine.begin() + got, st.st_gid) != mine.begin() + got;
  }
  return PermissionAdvice(user, nodeGroup, groupCanUse, inGroup, inSession,
                          DistroIds(roots.osRelease));
}

// The program's name: argv[0] without its folder, as comm cuts it at 15.
std::string CommandOf(const std::string& procDir, long pid) {
  const std::string dir = procDir + "/" + std::to_string(pid);
  std::string cmdline;
  ReadSystemFile(dir + "/cmdline", cmdline);  // "" once it has ended
  const std::string first = cmdline.substr(0, cmdline.find('\0'));
  if (!first.empty()) return fs::path(first).filename().string();
  return SystemFileLine(dir + "/comm");
}

// The processes holding a lock on the node (the loaders' own way of taking a
// port), which /proc/locks shows to every user: "1: FLOCK ADVISORY WRITE
// <pid> <major hex>:<minor hex>:<inode> 0 EOF".
std::vector<long> LockHolders(const struct stat& node, const std::string& procDir) {
  std::vector<long> pids;
  std::string table;
  ReadSystemFile(procDir + "/locks", table, kLockTableLimit);
  std::istringstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    if (!(fields >> number >> kind >> mode >> access)) continue;
    if (access == "->") continue;  // a waiter, not a holder
    if (!(fields >> pid >> where)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major == ::major(node.st_dev) && minor == ::minor(node.st_dev) && inode == node.st_ino)
      pids.push_back(pid);
  }
  return pids;
}

// ModemManager and brltty take serial adapters by themselves; both run as
// root, so an ordinary user may not see what they hold but can see them run.
std::string KnownGrabber(const std::string& command) {
  if (command == "ModemManager")
    return "ModemManager probes every new serial port for a modem: wait a few seconds and try "
           "again, or have it leave the adapter alone (udev: ENV{ID_MM_DEVICE_IGNORE}=\"1\")";
  if (command == "brltty")
    return "brltty takes some USB-serial adapters for braille displays: remove the brltty "
           "package (or disable its udev rules) if no braille display is used";
  return "";
}

// "process 1 (a), process 2 (b), process 3 (c) and 4 more": a few to act on,
// and how many there are.
std::string HolderList(const std::string& first, const std::vector<PortHolder>& holders) {
  std::string text;
  for (std::size_t i = 0; i < holders.size() && i < kHoldersNamed; ++i)
    text += (i == 0 ? first : ", process ") + std::to_string(holders[i].pid) + " (" +
            (holders[i].command.empty() ? "?" : holders[i].command) + ")";
  if (holders.size() > kHoldersNamed)
    text += " and " + std::to_string(holders.size() - kHoldersNamed) + " more";
  return text;
}

std::string DescribeBusy(const std::string& port, const DiagnosisRoots& roots) {
  const std::vector<PortHolder> holders = PortHolders(port, roots.proc);
  std::string text = HolderList("held by process ", holders);
  std::string advice;
  for (const PortHolder& h : holders)
    if (advice.empty()) advice = KnownGrabber(h.command);
  if (!holders.empty())
    return text + "; " + (advice.empty() ? "end it, or let it finish, and try again" : advice);

  text = "held by another program that this user cannot see (sudo fuser -v " + port + " names it)";
  std::error_code ec;
  for (fs::directory_iterator it(roots.proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const long pid = PidOf(name);
    if (pid == 0) continue;
    const std::string command = CommandOf(roots.proc, pid);
    const std::string grabber = KnownGrabber(command);
    if (!grabber.empty())
      return text + "; " + command + " is running (process " + name + "): " + grabber;
  }
  return text + "; close the program that uses it and try again";
}

std::string DescribeNotSerial(const std::string& port) {
  struct stat st {};
  std::string what = "no terminal";
  if (stat(port.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode))
      what = "a regular file";
    else if (S_ISDIR(st.st_mode))
      what = "a directory";
    else if (S_ISFIFO(st.st_mode))
      what = "a pipe";
    else if (const char* console = S_ISCHR(st.st_mode) ? ConsoleKind(st.st_rdev) : nullptr)
      what = std::string(console) + ", not a line to a device";
    else if (S_ISCHR(st.st_mode))
      what = "a device that is no terminal";
  }
  return what + ", left as it was (nothing was written to it); " + PresentPorts();
}
#endif

std::string StepName(ComStep step) {
  switch (step) {
    case ComStep::Open: return "open";
    case ComStep::ReadSettings: return "reading its settings";
    case ComStep::WriteSettings: return "the line settings (8 data bits, no parity, 1 stop bit)";
    case ComStep::Timeouts: return "its timeouts";
    case ComStep::Purge: return "clearing its buffers";
  }
  return "set-up";
}

#ifndef _WIN32
// The processes that have the node `target` open, by pid; `servesPty` says
// of each whether it also holds a pseudo-terminal multiplexer. `hidden`
// gets those whose open files could not be read: another user's, whose
// /proc/PID/fd only that user and root may list. One that ended while it
// was looked at is neither.
struct OpenHolder {
  long pid = 0;
  bool servesPty = false;
};
std::vector<OpenHolder> OpenHolders(const struct stat& target, const std::string& procDir,
                                    std::vector<long>* hidden = nullptr) {
  std::vector<OpenHolder> holders;
  std::error_code ec;
  for (fs::directory_iterator it(procDir, ec), end; !ec && it != end; it.increment(ec)) {
    const long pid = PidOf(it->path().filename().string());
    if (pid == 0) continue;
    bool holds = false;
    bool multiplexer = false;
    std::error_code fdEc;
    fs::directory_iterator fd(it->path() / "fd", fdEc);
    if (fdEc && !Vanished(fdEc.value()) && hidden) hidden->push_back(pid);
    for (const fs::directory_iterator fdEnd; !fdEc && fd != fdEnd; fd.increment(fdEc)) {
      struct stat st {};
      if (stat(fd->path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      holds = holds || st.st_rdev == target.st_rdev;
      const char* kind = ConsoleKind(st.st_rdev);
      multiplexer = multiplexer || (kind && std::string(kind) == "the pseudo-terminal multiplexer");
    }
    if (holds) holders.push_back({pid, multiplexer});
  }
  std::sort(holders.begin(), holders.end(),
            [](const OpenHolder& a, const OpenHolder& b) { return a.pid < b.pid; });
  if (hidden) std::sort(hidden->begin(), hidden->end());
  return holders;
}

// What a process runs as, from /proc/PID/status, which every user may read:
// the ids the kernel checks a node's mode against, and its capabilities.
struct Credentials {
  unsigned long uid = 0, gid = 0;  // the file-system ids
  std::vector<unsigned long> groups;
  unsigned long long capabilities = 0;
};
bool ReadCredentials(const std::string& procDir, long pid, Credentials& c) {
  std::string status;
  if (!ReadSystemFile(procDir + "/" + std::to_string(pid) + "/status", status)) return false;
  std::istringstream lines(status);
  std::string line;
  bool uid = false, gid = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    unsigned long real = 0, effective = 0, saved = 0;
    if (key == "Uid:") uid = static_cast<bool>(fields >> real >> effective >> saved >> c.uid);
    if (key == "Gid:") gid = static_cast<bool>(fields >> real >> effective >> saved >> c.gid);
    if (key == "Groups:")
      for (unsigned long g = 0; fields >> g;) c.groups.push_back(g);
    if (key == "CapEff:") fields >> std::hex >> c.capabilities;
  }
  if (uid && gid) return true;
  errno = EINVAL;  // a record cut short: not a process that ended
  return false;
}

// Whether a process that runs as `c` may open the node `node` at all (to
// read or to write), as the kernel would judge its mode.
bool MayOpen(const Credentials& c, const struct stat& node) {
  constexpr unsigned long long kDacOverride = 1ull << 1;
  if (c.capabilities & kDacOverride) return true;
  if (c.uid == node.st_uid) return (node.st_mode & (S_IRUSR | S_IWUSR)) != 0;
  if (c.gid == node.st_gid ||
      std::find(c.groups.begin(), c.groups.end(), node.st_gid) != c.groups.end())
    return (node.st_mode & (S_IRGRP | S_IWGRP)) != 0;
  return (node.st_mode & (S_IROTH | S_IWOTH)) != 0;
}

// Whether the node `rdev` belongs to a terminal driver, by the kernel's own
// table of them. Other devices (/dev/null, a disk) are open in many
// processes for reasons that have nothing to do with a serial line, and
// naming them would bury the one line that matters. Without the table
// (another system, a test's tree), any character device may be one.
bool TerminalDriverNode(dev_t rdev, const std::string& procDir) {
#if defined(__linux__)
  std::string table;
  if (!ReadSystemFile(procDir + "/tty/drivers", table)) return true;
  std::istringstream drivers(table);
  std::string line;
  while (std::getline(drivers, line)) {
    std::istringstream fields(line);
    std::string name, node, minors;
    unsigned long major = 0;
    if (!(fields >> name >> node >> major >> minors) || major != major(rdev)) continue;
    const auto dash = minors.find('-');
    const unsigned long first = std::strtoul(minors.c_str(), nullptr, 10);
    const unsigned long last = dash == std::string::npos
                                   ? first
                                   : std::strtoul(minors.c_str() + dash + 1, nullptr, 10);
    if (minor(rdev) >= first && minor(rdev) <= last) return true;
  }
  return false;
#else
  (void)rdev;
  (void)procDir;
  return true;
#endif
}

bool IsPtySlave(dev_t rdev) {
#if defined(__linux__)
  return major(rdev) >= 136 && major(rdev) <= 143;
#else
  (void)rdev;
  return false;
#endif
}
#endif

}  // namespace

std::vector<PortHolder> PortHolders(const std::string& port, const std::string& procDir) {
  std::vector<PortHolder> holders;
#ifndef _WIN32
  struct stat target {};
  if (stat(port.c_str(), &target) != 0 || !S_ISCHR(target.st_mode) ||
      !TerminalDriverNode(target.st_rdev, procDir))
    return holders;
  // The one with the lock is the one to name; others may merely have the
  // port open (a simulator, a terminal at the other end).
  for (long pid : LockHolders(target, procDir)) holders.push_back({pid, CommandOf(procDir, pid)});
  if (!holders.empty()) return holders;
  for (const OpenHolder& h : OpenHolders(target, procDir))
    holders.push_back({h.pid, CommandOf(procDir, h.pid)});
#else
  (void)port;
  (void)procDir;
#endif
  return holders;
}

std::string SharedPortNote(const std::string& port, long self, const std::string& procDir) {
  std::string text;
#ifndef _WIN32
  struct stat target {};
  if (stat(port.c_str(), &target) != 0 || !S_ISCHR(target.st_mode) ||
      !TerminalDriverNode(target.st_rdev, procDir))
    return text;
  // A lock holder makes the open fail, which names it; once the port is
  // open, the lock is this process's own.
  for (long pid : LockHolders(target, procDir))
    if (pid != self) return text;
  std::vector<PortHolder> others;
  for (const OpenHolder& h : OpenHolders(target, procDir)) {
    // The program behind a pseudo-terminal (a simulator, a network bridge)
    // keeps its far end open: it is the device, not a second reader.
    if (h.pid == self || (h.servesPty && IsPtySlave(target.st_rdev))) continue;
    others.push_back({h.pid, CommandOf(procDir, h.pid)});
  }
  text = HolderList("also open in process ", others);
  if (!text.empty())
    text = port + ": " + text +
           ", without a lock; it may take the device's answers: close it if the Write fails";
#else
  (void)port;
  (void)self;
  (void)procDir;
#endif
  return text;
}

std::vector<HiddenHolder> HiddenHolders(const std::string& port, const std::string& procDir) {
  std::vector<HiddenHolder> out;
#ifndef _WIN32
  struct stat target {};
  if (stat(port.c_str(), &target) != 0 || !S_ISCHR(target.st_mode) ||
      !TerminalDriverNode(target.st_rdev, procDir))
    return out;
  std::vector<long> hidden;
  OpenHolders(target, procDir, &hidden);
  const unsigned long self = geteuid();
  for (long pid : hidden) {
    Credentials c;
    if (!ReadCredentials(procDir, pid, c)) {
      // Unknown, and so possibly anyone's.
      if (!Vanished(errno)) out.push_back({pid, CommandOf(procDir, pid), std::nullopt});
      continue;
    }
    // Root may open any node, and its processes are hidden from every other
    // user: counted, they would keep every port from everyone but root. A
    // port that a root program holds is left to its lock and exclusive mode,
    // which the open sees. This user's own processes that hide their files
    // (an agent that made itself undumpable) are no other user's.
    if (c.uid == 0 || c.uid == self || !MayOpen(c, target)) continue;
    out.push_back({pid, CommandOf(procDir, pid), c.uid});
  }
#else
  (void)port;
  (void)procDir;
#endif
  return out;
}

std::string UnseenHoldersNote(const std::string& port, const std::string& procDir) {
  const std::vector<HiddenHolder> hidden = HiddenHolders(port, procDir);
  if (hidden.empty()) return "";
  std::string text = "a terminal whose holders this user cannot all see: ";
  for (std::size_t i = 0; i < hidden.size() && i < kHoldersNamed; ++i)
    text += (i == 0 ? "process " : ", process ") + std::to_string(hidden[i].pid) + " (" +
            (hidden[i].command.empty() ? "?" : hidden[i].command) + ") of " +
            (hidden[i].uid ? UserText(*hidden[i].uid) : "another user");
  if (hidden.size() > kHoldersNamed)
    text += " and " + std::to_string(hidden.size() - kHoldersNamed) + " more";
  return text + " could have it open, and only " + (hidden.size() == 1 ? "that user" : "they") +
         " or root may look (sudo fuser -v " + port + " tells)";
}

std::string PermissionAdvice(const std::string& user, const std::string& nodeGroup,
                             bool groupCanUse, bool inGroup, bool inSession,
                             const std::string& distroId) {
  const bool arch = (" " + distroId + " ").find(" arch ") != std::string::npos;
  const std::string usual = arch ? "uucp" : "dialout";
  if (!groupCanUse || nodeGroup == "root")
    return "its group " + nodeGroup +
           " may not read and write it; serial ports usually belong "
           "to group " +
           usual + (arch ? " on Arch" : " on Debian, Ubuntu and Fedora") +
           ": check the udev rules that made the node";
  if (inGroup && !inSession)
    return "user " + user + " is in group " + nodeGroup +
           ", but not yet in this login session: log in again (or run: newgrp " + nodeGroup + ")";
  if (!inGroup)
    return "it belongs to group " + nodeGroup + " and user " + user +
           " is not in it: sudo usermod -aG " + nodeGroup + " " + user + ", then log in again";
  return "user " + user + " is in its group " + nodeGroup +
         ", yet the open was refused: a security module or an ACL may keep it out";
}

std::string DescribePortFailure(const PortFailure& failure) {
  return DescribePortFailure(failure, DiagnosisRoots{});
}

std::string DescribePortFailure(const PortFailure& failure, const DiagnosisRoots& roots) {
  (void)roots;  // not every system looks at them
  const std::string& port = failure.port;
  const OpenError& e = failure.error;
  // The port itself knows better: a server that closed the connection has
  // refused nothing.
  if (failure.step != ComStep::Open && !e.details.empty())
    return port + ": opened, but " + e.details + " (at " + StepName(failure.step) +
           "; nothing was refused)";
  if (failure.step != ComStep::Open)
    return port + ": opened, but refused " + StepName(failure.step) + SystemSays(e) +
           "; it may not be a serial port, or its driver does not take these settings";

  if (e.kind == OpenErrorKind::SessionTerminal)
    return port + ": the terminal of a session, not a line to the device: " + e.details +
           "; refused, nothing was set or written";
  // A network port: the opener has said what it tried and what to do.
  if (!e.details.empty()) return port + ": " + KindName(e.kind) + ": " + e.details + SystemSays(e);

  // The system's words where they add to the category: "no such device or
  // address" does, "permission denied" twice does not, and the lock's
  // "resource temporarily unavailable" would only mislead.
  const bool addsToKind = e.kind == OpenErrorKind::Other ||
                          (e.kind == OpenErrorKind::NoSuchPort && e.code != ENOENT);
  std::string cause = std::string(KindName(e.kind)) + (addsToKind ? SystemSays(e) : "");
  std::string details;
  switch (e.kind) {
    case OpenErrorKind::NoSuchPort: details = PresentPorts(); break;
    case OpenErrorKind::OwnTerminal:
      cause = "the terminal this program runs in, not a line to the device";
      details = "refused, nothing was set or written; " + PresentPorts();
      break;
#ifndef _WIN32
    case OpenErrorKind::PermissionDenied: details = DescribePermission(port, roots); break;
    case OpenErrorKind::Busy: details = DescribeBusy(port, roots); break;
    case OpenErrorKind::NotASerialPort:
      cause = KindName(e.kind);  // the system's words would only say "no terminal"
      details = DescribeNotSerial(port);
      break;
#else
    case OpenErrorKind::Busy:
      details =
          "another program has it open (a terminal, another loader, a modem tool): close "
          "it and try again";
      break;
#endif
    case OpenErrorKind::None: cause = "could not be opened"; break;
    default: break;
  }
  return port + ": " + cause + (details.empty() ? "" : ": " + details);
}

#ifndef _WIN32
// Windows: in win_latency_timer.cpp, apart, so that only what reads the
// timer links the registry calls.
std::optional<int> LatencyTimerMs(const std::string& port, const std::string& sysDir) {
  std::error_code ec;
  const fs::path device = fs::canonical(port, ec);
  if (ec) return std::nullopt;
  const std::string text = SystemFileLine(sysDir + "/bus/usb-serial/devices/" +
                                          device.filename().string() + "/latency_timer");
  if (text.empty() || !std::all_of(text.begin(), text.end(), ::isdigit) || text.size() > 4)
    return std::nullopt;
  return std::stoi(text);
}
#endif

std::string LatencyHint(const std::string& port, int timerMs) {
  if (timerMs <= 1) return "";
  std::ostringstream s;
  s << port << ": the adapter holds what it receives for its latency timer of " << timerMs
    << " ms: each exchange may wait up to " << timerMs << " ms for its answer (up to " << timerMs
    << " s per 1,000 exchanges). ";
#ifdef _WIN32
  s << "An administrator can lower it to 1 ms: Device Manager, Ports (COM & LPT), the port, "
       "Properties, Port Settings, Advanced, Latency Timer (msec)";
#else
  std::error_code ec;
  const std::string tty = fs::path(fs::canonical(port, ec)).filename().string();
  s << "Lower it to 1 ms: echo 1 | sudo tee /sys/bus/usb-serial/devices/"
    << (tty.empty() ? "<tty>" : tty) << "/latency_timer (the README shows how to keep it)";
#endif
  return s.str();
}

}  // namespace veltra
