// SPDX-License-Identifier: MIT
#include "cli/options.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "job/packet_join.h"
#include "ports/port_select.h"

namespace veltra::cli {

using namespace job;

namespace {

constexpr const char* kProgram = "veltra-loader-cli";

// A decimal number of seconds, at least `least`.
bool Seconds(const std::string& text, double least, double& out) {
  if (text.empty() || text.size() > 12) return false;
  std::size_t dots = 0;
  for (char c : text) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  if (dots > 1 || text == ".") return false;
  out = std::stod(text);
  return out >= least;
}

bool AddPort(Options& o, const std::string& v, std::string& e) {
  if (v.empty()) return e = "--port needs a name", false;
  PortName name = ParsePortName(v);
  // A selector that matches nothing is the wait's to say; one that
  // cannot match anything is the user's to mend now.
  if (name.IsUsb() && !name.fault.empty()) return e = "--port " + name.fault, false;
  o.ports.push_back(std::move(name));
  return true;
}

// How many edits turn `a` into `b`: a character put in, left out, changed,
// or two neighbours swapped ("--prot" is one from "--port").
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

const std::vector<OptionEntry>& OptionTable() {
  static const std::vector<OptionEntry> table{
      {"--port", "NAME",
       "the serial port, also given without --port: a device\n"
       "path, a node's name (ttyUSB0 for /dev/ttyUSB0), COM3 on\n"
       "Windows, or usb:VID:PID[:SERIAL]: the one USB adapter with that identity,\n"
       "or a port over the network: rfc2217://HOST:PORT (an RFC 2217\n"
       "server such as ser2net) or socket://HOST:PORT (plain TCP, the\n"
       "bytes only: no reset pulse); HOST a name, an IPv4 address or\n"
       "an IPv6 address in brackets",
       AddPort},
      {"--wait-port", "SECONDS", "wait up to SECONDS for the port to be plugged in",
       [](Options& o, const std::string& v, std::string& e) {
         char* end = nullptr;
         const double s = std::strtod(v.c_str(), &end);
         if (v.empty() || *end != '\0' || !(s > 0 && s <= 86400))
           return e = "--wait-port takes seconds, above 0 and up to 86400: " + v, false;
         o.waitPortSeconds = s;
         return true;
       }},
      {"--image", "FILE", "write this Intel HEX file instead of the built-in image",
       [](Options& o, const std::string& v, std::string& e) {
         if (v.empty()) return e = "--image needs a file", false;
         o.imagePath = v;
         return true;
       }},
      {"--no-eeprom", nullptr, "do not send records of the EEPROM data area",
       [](Options& o, const std::string&, std::string&) { return !(o.eeprom = false); }},
      {"--list-ports", nullptr,
       "list the local serial ports present and exit, one a line:\n"
       "the name for --port, the device node, VID:PID, serial\n"
       "number, driver, maker and product (\"-\" where unknown)",
       [](Options& o, const std::string&, std::string&) { return o.listPorts = true; }},
      {"--baud", "N",
       "line speed: 2400, 4800, 9600, 19200, 38400, 56000 or\n"
       "115200 (default 19200)",
       [](Options& o, const std::string& v, std::string& e) {
         for (const char* speed : {"2400", "4800", "9600", "19200", "38400", "56000", "115200"})
           if (v == speed) return o.baud = v, true;
         return e = "--baud: '" + v + "' is not one of 2400 4800 9600 19200 38400 56000 115200",
                false;
       }},
      {"--packet-bytes", "N", "32: join neighbouring records into 32-byte packets",
       [](Options& o, const std::string& v, std::string& e) {
         if (v != std::to_string(kJoinedPacketBytes))
           return e = "--packet-bytes: '" + v + "' is not 32, the one size it takes", false;
         o.packetBytes = kJoinedPacketBytes;
         return true;
       }},
      {"--wait-timeout", "SECONDS",
       "give up waiting for the device's power-on after\n"
       "SECONDS (default: wait as long as it takes)",
       [](Options& o, const std::string& v, std::string& e) {
         if (!Seconds(v, 0.1, o.waitTimeoutSeconds))
           return e = "--wait-timeout: '" + v + "' is not a number of seconds (0.1 or more)", false;
         return true;
       }},
      {"--loop", nullptr,
       "write device after device on the same port(s) until\n"
       "Ctrl-C or --count",
       [](Options& o, const std::string&, std::string&) { return o.loop = true; }},
      {"--count", "N", "with --loop: stop after N devices",
       [](Options& o, const std::string& v, std::string& e) {
         double n = 0;
         if (!Seconds(v, 1, n) || v.find('.') != std::string::npos || n > 1e6)
           return e = "--count: '" + v + "' is not a whole number of 1 or more", false;
         o.count = static_cast<int>(n);
         return true;
       }},
      {"--rearm-gap", "SECONDS",
       "with --loop: take the next device only once the line\n"
       "was quiet this long (default 2)",
       [](Options& o, const std::string& v, std::string& e) {
         if (!Seconds(v, 0.1, o.rearmGapSeconds))
           return e = "--rearm-gap: '" + v + "' is not a number of seconds (0.1 or more)", false;
         return true;
       }},
      {"--return-wait", "SECONDS",
       "with --loop: how long a port that went away between\n"
       "devices is waited for before the port is given up\n"
       "(default 30)",
       [](Options& o, const std::string& v, std::string& e) {
         if (!Seconds(v, 0.1, o.returnSeconds))
           return e = "--return-wait: '" + v + "' is not a number of seconds (0.1 or more)", false;
         return true;
       }},
      {"--serial", "START",
       "give every device a number of its own, from START\n"
       "(decimal, or hex with 0x), in the order Writes start",
       [](Options& o, const std::string& v, std::string& e) {
         std::uint64_t n = 0;
         if (!ParseSerialNumber(v, n))
           return e = "--serial: '" + v + "' is not a number (decimal, or hex with 0x)", false;
         o.serialConfig.start = n;
         return o.serial = true;
       }},
      {"--serial-step", "N", "add N for each next number (default 1)",
       [](Options& o, const std::string& v, std::string& e) {
         std::uint64_t n = 0;
         if (!ParseSerialNumber(v, n) || n == 0)
           return e = "--serial-step: '" + v + "' is not a number of 1 or more", false;
         o.serialConfig.step = n;
         return o.serial = true;
       }},
      {"--serial-at", "WORD",
       "the word address the number goes to: in program\n"
       "memory (below 0x2000; a byte a RETLW k, 0x34kk) or in\n"
       "the EEPROM data area (0x2100-0x21FF; a byte a word)",
       [](Options& o, const std::string& v, std::string& e) {
         std::uint64_t n = 0;
         if (!ParseSerialNumber(v, n) || n > 0xFFFF)
           return e = "--serial-at: '" + v + "' is not a word address", false;
         o.serialAt = static_cast<std::uint32_t>(n);
         return o.serial = true;
       }},
      {"--serial-format", "FORMAT",
       "how the number is laid out: le16, be16 (2 bytes, low\n"
       "or high byte first), le32, be32 (4 bytes), or decN:\n"
       "N decimal ASCII digits, zero-padded (default le16)",
       [](Options& o, const std::string& v, std::string& e) {
         return ParseSerialFormat(v, o.serialConfig.format, e) && (o.serial = true);
       }},
      {"--serial-file", "FILE",
       "keep the next number in FILE (made from --serial\n"
       "START when missing); advanced on disk before the\n"
       "number is sent: a crash may skip a number, never\n"
       "repeat one",
       [](Options& o, const std::string& v, std::string& e) {
         if (v.empty()) return e = "--serial-file needs a file", false;
         o.serialConfig.counterFile = v;
         return o.serial = true;
       }},
      {"--serial-list", "FILE",
       "take the numbers from FILE, one a line (a number, or\n"
       "two or more hex bytes written as they are); each used\n"
       "line is marked \"# used:\" on disk before it is sent",
       [](Options& o, const std::string& v, std::string& e) {
         if (v.empty()) return e = "--serial-list needs a file", false;
         o.serialConfig.listFile = v;
         return o.serial = true;
       }},
      {"--json", nullptr,
       "JSON Lines events on standard output, the texts for\n"
       "people on standard error; with --list-ports: the\n"
       "list as a JSON array",
       [](Options& o, const std::string&, std::string&) { return o.json = true; }},
      {"--trace", "FILE",
       "write every exchange with the device to FILE, one a\n"
       "line",
       [](Options& o, const std::string& v, std::string& e) {
         if (v.empty()) return e = "--trace needs a file", false;
         o.tracePath = v;
         return true;
       }},
      {"--report", "FILE", "append one JSON object per Write to FILE",
       [](Options& o, const std::string& v, std::string& e) {
         if (v.empty()) return e = "--report needs a file", false;
         o.reportPath = v;
         return true;
       }},
      // The tests' fake /dev and sysfs tree (DIR/dev, DIR/sys) for the port list.
      {"--test-root", "DIR", nullptr,
       [](Options& o, const std::string& v, std::string&) { return !(o.testRoot = v).empty(); }},
      {"--check-port", "NAME",
       "open and set up port NAME as a Write does, report each\n"
       "step and exit; with --json: one JSON object (the steps,\n"
       "usable, the cause)",
       [](Options& o, const std::string& v, std::string& e) {
         if (v.empty()) return e = "--check-port needs a name", false;
         o.checkPort = ParsePortName(v);
         return true;
       }},
      {"--check-image", "FILE",
       "check FILE as a Write checks its --image (with the\n"
       "Write's --no-eeprom, --packet-bytes), say why it\n"
       "would be refused, and exit (0 when it passes, 4 when\n"
       "not); opens no port",
       [](Options& o, const std::string& v, std::string& e) {
         if (v.empty()) return e = "--check-image needs a file", false;
         o.checkImage = v;
         return true;
       }},
      {"--help", nullptr, "display this help and exit",
       [](Options& o, const std::string&, std::string&) { return o.help = true; }},
      {"--version", nullptr, "print the version and exit",
       [](Options& o, const std::string&, std::string&) { return o.version = true; }},
  };
  return table;
}

namespace {

// The short forms users of other flashers type.
const std::pair<const char*, const char*> kShortNames[] = {
    {"-p", "--port"}, {"-b", "--baud"}, {"-h", "--help"}};

const char* ShortNameOf(const std::string& name) {
  for (const auto& [shortName, longName] : kShortNames)
    if (name == longName) return shortName;
  return nullptr;
}

// The option a mistyped name most likely meant, or "" when none is close:
// at most two edits, and no more than a third of the option's letters.
std::string NearestOption(const std::string& name) {
  std::string best;
  std::size_t bestDistance = 3;
  for (const OptionEntry& entry : OptionTable()) {
    if (!entry.help) continue;
    const std::size_t d = EditDistance(name, entry.name);
    if (d < bestDistance && d * 3 <= std::string(entry.name).size() - 2) {
      best = entry.name;
      bestDistance = d;
    }
  }
  return best;
}

// What each run that is not a Write still listens to; every other option
// would be dropped without a word.
bool UsedBy(const char* run, const std::string& option) {
  static const std::vector<std::pair<const char*, std::vector<std::string>>> used{
      {"--list-ports", {"--list-ports", "--json", "--test-root"}},
      {"--check-port", {"--check-port", "--json", "--baud", "--wait-port", "--test-root"}},
      // A Write's own choices that change what it sends of the image.
      {"--check-image", {"--check-image", "--no-eeprom", "--packet-bytes"}},
  };
  for (const auto& [name, options] : used)
    if (std::string(name) == run)
      return std::find(options.begin(), options.end(), option) != options.end();
  return true;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  const auto& table = OptionTable();
  std::vector<std::string> given;  // the options taken, by their long names
  const auto has = [&](const char* name) {
    return std::find(given.begin(), given.end(), name) != given.end();
  };
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A port may be given without --port, as the window takes it; after
    // "--" every argument is one, also one that starts with "-".
    if (!optionsEnded && args[i] == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || args[i].empty() || args[i][0] != '-') {
      if (!AddPort(options, args[i], error)) return false;
      given.push_back("--port");
      continue;
    }
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    for (const auto& [shortName, longName] : kShortNames) {
      const std::size_t n = std::char_traits<char>::length(shortName);
      if (name.compare(0, n, shortName) != 0) continue;
      // "-p NAME" or "-pNAME", as getopt takes them.
      if (name.size() > n) {
        value = name.substr(n);
        inlineValue = true;
      }
      name = longName;
      break;
    }
    if (const auto eq = name.find('=');
        !inlineValue && name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    const auto entry = std::find_if(table.begin(), table.end(),
                                    [&](const OptionEntry& s) { return name == s.name; });
    if (entry == table.end()) {
      error = "unknown option " + name;
      if (const std::string near = NearestOption(name); !near.empty())
        error += "; did you mean " + near + "?";
      return false;
    }
    if (entry->metavar && !inlineValue) {
      if (i + 1 >= args.size()) {
        error = "missing value for: " + args[i];
        return false;
      }
      value = args[++i];
    } else if (!entry->metavar && inlineValue) {
      error = args[i] + ": " + name + " takes no value";
      return false;
    }
    // Only --port may come again; a second value of any other option would
    // silently win over the first.
    if (entry->metavar && name != "--port" && has(entry->name)) {
      error = name + " is given twice";
      return false;
    }
    if (!entry->apply(options, value, error)) return false;
    given.push_back(entry->name);
  }
  if (options.help || options.version) return true;
  // Options that ask for different runs: say so rather than pick one.
  const std::pair<const char*, const char*> contradictions[] = {
      {"--list-ports", "--port"},        {"--list-ports", "--check-port"},
      {"--check-port", "--port"},        {"--check-image", "--port"},
      {"--check-image", "--list-ports"}, {"--check-image", "--check-port"},
  };
  for (const auto& [a, b] : contradictions) {
    if (has(a) && has(b)) {
      error = std::string(a) + " and " + b + " ask for different runs: give one of them";
      return false;
    }
  }
  for (const char* run : {"--list-ports", "--check-port", "--check-image"}) {
    if (!has(run)) continue;
    for (const std::string& option : given)
      if (!UsedBy(run, option)) return error = option + " does nothing with " + run, false;
    return true;
  }
  if (options.ports.empty()) {
    error = "--port NAME is required";
    return false;
  }
  for (std::size_t i = 0; i < options.ports.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (options.ports[i].given == options.ports[j].given) {
        error = "--port " + options.ports[i].given + " is given twice";
        return false;
      }
  if (!options.loop && (has("--count") || has("--rearm-gap"))) {
    error = std::string(has("--count") ? "--count" : "--rearm-gap") + " needs --loop";
    return false;
  }
  if (options.serial) {
    const SerialConfig& s = options.serialConfig;
    if (!options.serialAt) return error = "--serial-at WORD is needed for a serial number", false;
    if (!s.counterFile.empty() && !s.listFile.empty())
      return error = "--serial-file and --serial-list do not go together", false;
    if (!s.start && s.counterFile.empty() && s.listFile.empty())
      return error = "a serial number needs --serial START, --serial-file or --serial-list", false;
    if (!s.listFile.empty() && s.start)
      return error = "--serial-list takes its numbers from the list, not from --serial", false;
    if (!CheckSerialPlace(*options.serialAt, SerialByteCount(s.format), options.eeprom, error))
      return false;
    // A number that START and the count of devices already put past the
    // format is refused now, not at the device where it would first come.
    // With a counter file START is only used when the file is missing: the
    // file's numbers are checked once it is read.
    if (s.start && s.counterFile.empty()) {
      std::vector<std::uint8_t> bytes;
      std::string why;
      const std::uint64_t devices = options.ports.size() *
                                    static_cast<std::uint64_t>(
                                        options.loop && options.count > 0 ? options.count : 1);
      const std::uint64_t more = devices > 0 ? devices - 1 : 0;
      if (!EncodeSerial(*s.start, s.format, bytes, why))
        return error = "--serial " + std::to_string(*s.start) + ": " + why, false;
      if (more > (UINT64_MAX - *s.start) / s.step)
        return error = "--serial " + std::to_string(*s.start) + ": the numbers of " +
                       std::to_string(devices) + " devices run out",
               false;
      if (!EncodeSerial(*s.start + more * s.step, s.format, bytes, why))
        return error = "--serial " + std::to_string(*s.start) + ": the last of " +
                       std::to_string(devices) + " devices: " + why,
               false;
    }
  }
  return true;
}

void PrintUsageError(const std::string& error, std::FILE* to) {
  std::fprintf(to, "%s: %s\nTry '%s --help'.\n", kProgram, error.c_str(), kProgram);
}

namespace {

// `text` as lines of at most `width` characters, each after the first
// starting with `indent` blanks; the line breaks in `text` are only
// suggestions.
std::string Wrap(const std::string& text, std::size_t width, std::size_t indent) {
  std::string out, line;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find_first_of(" \n", at);
    const std::string word = text.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

// A paragraph of prose under a heading: indented by two, at most `width`
// wide, and no line starting with "-": the shell completion takes such a
// line of --help for an option's.
std::string Prose(const std::string& text, std::size_t width) {
  std::vector<std::string> lines{""};
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find(' ', at);
    std::string word = text.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    std::string& line = lines.back();
    if (line.empty() || line.size() + 1 + word.size() <= width - 2) {
      line += (line.empty() ? "" : " ") + word;
      continue;
    }
    // Carry the words before it down with it, up to one that does not start
    // with "-".
    while (word[0] == '-') {
      const std::size_t space = line.rfind(' ');
      if (space == std::string::npos) break;
      word = line.substr(space + 1) + " " + word;
      line.resize(space);
    }
    lines.push_back(word);
  }
  std::string out;
  for (const std::string& line : lines) out += "  " + line + "\n";
  return out;
}

constexpr std::size_t kHelpWidth = 80;
constexpr std::size_t kOptionColumn = 2 + 24 + 1;

}  // namespace

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "Usage: %s [OPTION]... PORT [PORT]...\n"
               "  or:  %s --list-ports [--json]\n"
               "  or:  %s --check-port NAME [--json]\n"
               "  or:  %s --check-image FILE\n"
               "Write the built-in firmware image (or an Intel HEX file) into the device\n"
               "whose bootloader answers on serial port PORT (COM3 on Windows, a device\n"
               "path such as /dev/ttyUSB0 or its node's name ttyUSB0 elsewhere, or\n"
               "rfc2217://HOST:PORT to reach one over the network), given with or without\n"
               "--port; \"--\" ends the options. Switch the device on when asked.\n"
               "Given several ports, write them all at once, each on its own.\n"
               "Ctrl-C, Ctrl-\\ (SIGQUIT), SIGTERM and SIGHUP cancel (all ports); so do, on\n"
               "Windows, Ctrl-Break, closing the console, log-off and shutdown. The ports are\n"
               "released either way.\n"
               "\n"
               "Options:\n",
               kProgram, kProgram, kProgram, kProgram);
  for (const OptionEntry& entry : OptionTable()) {
    if (!entry.help) continue;
    std::string left = entry.name;
    if (const char* shortName = ShortNameOf(entry.name))
      left = std::string(shortName) + ", " + left;
    if (entry.metavar) left += std::string(" ") + entry.metavar;
    std::fprintf(to, "  %-24s %s\n", left.c_str(),
                 Wrap(entry.help, kHelpWidth - kOptionColumn, kOptionColumn).c_str());
  }
  std::fprintf(to,
               "\n"
               "Exit status:\n"
               "  0    written and acknowledged\n"
               "  1    any other failure\n"
               "  2    usage error\n"
               "  3    the port could not be opened or set up\n"
               "  4    image error (a line of the image that cannot be sent)\n"
               "  5    no answer from the device during the transfer\n"
               "  6    wrong answer from the device\n"
               "  7    device gone (the port hung up or went away)\n"
               "  8    the wait for the device's power-on timed out\n"
               "  9    written, but the record was not saved (a --report or --trace\n"
               "       line could not be written: said at once, and as a JSON note)\n"
               "  10   no serial number could be taken (the counter or list locked,\n"
               "       unreadable, used up or at the end of its format): nothing sent\n"
               "  129  cancelled by SIGHUP (Windows: the console closed)\n"
               "  130  cancelled (Ctrl-C)\n"
               "  131  cancelled by SIGQUIT (Ctrl-\\)\n"
               "  143  cancelled by SIGTERM (Windows: log-off, shutdown)\n"
               "With several ports, 0 only when every device was written, otherwise the\n"
               "status of the first port that failed, in the order given. With --loop,\n"
               "the status of the first device that failed, else 0 (130 after Ctrl-C).\n"
               "Every port named gets its result (event, report line, summary row), also\n"
               "one that never got a Write: no such port, several or no usb: matches,\n"
               "--wait-port ran out, Ctrl-C while waiting, image refused.\n"
               "\n");
  std::fprintf(
      to, "Device after device (--loop):\n%s\n",
      Prose("A device is new only once the line has been quiet for the whole --rearm-gap: "
            "not one byte back to the hellos sent ten times a second (a late answer is the "
            "device still there). A port that goes away and comes back (a USB device "
            "re-enumerating at its restart) starts the gap again; one that stays away longer "
            "than --return-wait is given up (exit status 3), so that whatever takes its name "
            "later is not written. --wait-timeout bounds the whole wait for the next device: "
            "the wait for the last one to leave and the wait for the next one's power-on "
            "together. Ctrl-C while waiting for the next device ends the loop; the devices "
            "written are counted as written, none as failed.",
            kHelpWidth)
          .c_str());
  std::fprintf(
      to, "Serial numbers (--serial, --serial-file or --serial-list, with --serial-at):\n%s\n",
      Prose("Each device gets a number of its own, handed out in order as Writes start "
            "(across all ports); the number of a Write that fails is spent, listed with that "
            "device's result, and never given to another. Its record goes where its address "
            "falls in the image (it replaces the image's words there, or is added); the "
            "image's checks apply to the result, and an EEPROM address with --no-eeprom is a "
            "usage error, as is a first or last number that the format cannot hold. The "
            "number and the SHA-256 of the image as sent are in the result, the report, the "
            "trace and the summary. --serial-file FILE holds the next number as text; before "
            "a number is sent the file is advanced (a new file written and flushed to disk, "
            "renamed over the old one, the folder flushed), so a crash or power cut may skip "
            "a number but never hands one out twice. --serial-list FILE marks each line it "
            "uses the same way. Each number is taken under a lock on FILE.lock, from the file "
            "as it stands, so programs on one PC may share a counter or list (a held lock is "
            "waited for 5 s, then exit status 10); links are followed; the new file is "
            "FILE.new-PID-N. On a network share a lock is not to be trusted: give each PC its "
            "own list, or on station k of N --serial START+k --serial-step N. Files to be "
            "written (--trace, --report, --serial-file, --serial-list) may not be the image, "
            "the port, each other, a terminal, a FIFO or a directory, nor (--trace, --report) "
            "the counter's or list's FILE.lock or FILE.new*; the same device under two port "
            "names is refused. All is checked before anything is sent.",
            kHelpWidth)
          .c_str());
  std::fprintf(to, "%s\n",
               Prose("Only a bootloader that takes 32-byte packets (ours does) can be written with "
                     "--packet-bytes 32.",
                     kHelpWidth)
                   .c_str());
  std::fprintf(to,
               "Examples:\n"
               "  One device, on the first USB serial adapter:\n"
               "    %s /dev/ttyUSB0\n"
               "  A gang: three devices at once, one on each port:\n"
               "    %s ttyUSB0 ttyUSB1 ttyUSB2\n"
               "  Device after device until Ctrl-C, each with a number of its own from\n"
               "  1000, as two bytes at EEPROM word 0x2100:\n"
               "    %s ttyUSB0 --loop --serial 1000 --serial-at 0x2100\n"
               "  A device on a serial port of another machine, through ser2net:\n"
               "    %s rfc2217://fixture-host:2000\n",
               kProgram, kProgram, kProgram, kProgram);
}

}  // namespace veltra::cli
