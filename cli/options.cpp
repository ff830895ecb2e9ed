// SPDX-License-Identifier: MIT
#include "cli/options.h"

#include <algorithm>
#include <cstdlib>

#include "serial/port_select.h"

namespace veltra::cli {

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

}  // namespace

const std::vector<OptionEntry>& OptionTable() {
  static const std::vector<OptionEntry> table{
      {"--port", "NAME",
       "the serial port, passed to the system unchanged, or\n"
       "usb:VID:PID[:SERIAL]: the one USB adapter with that identity",
       [](Options& o, const std::string& v, std::string& e) {
         if (v.empty()) return e = "--port needs a name", false;
         UsbSelector selector;
         if (IsUsbSelector(v) && !ParseUsbSelector(v, selector, e)) return e = "--port " + e, false;
         o.ports.push_back(v);
         return true;
       }},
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
       "list the serial ports present and exit, one a line:\n"
       "the name for --port, the device node, VID:PID, serial\n"
       "number, driver, maker and product (\"-\" where unknown)",
       [](Options& o, const std::string&, std::string&) { return o.listPorts = true; }},
      {"--baud", "N",
       "line speed: 2400, 4800, 9600, 19200, 38400 or 56000\n"
       "(default 19200)",
       [](Options& o, const std::string& v, std::string& e) {
         for (const char* speed : {"2400", "4800", "9600", "19200", "38400", "56000"})
           if (v == speed) return o.baud = v, true;
         return e = "--baud: '" + v + "' is not one of 2400 4800 9600 19200 38400 56000", false;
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
       "open and set up port NAME as a Write does, report each step and exit",
       [](Options& o, const std::string& v, std::string& e) {
         if (v.empty()) return e = "--check-port needs a name", false;
         o.checkPort = v;
         return true;
       }},
      {"--help", nullptr, "display this help and exit",
       [](Options& o, const std::string&, std::string&) { return o.help = true; }},
      {"--version", nullptr, "print the version and exit",
       [](Options& o, const std::string&, std::string&) { return o.version = true; }},
  };
  return table;
}

bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  const auto& table = OptionTable();
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    if (name == "-h") name = "--help";
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    const auto entry = std::find_if(table.begin(), table.end(),
                                    [&](const OptionEntry& s) { return name == s.name; });
    if (entry == table.end()) {
      error = "unknown argument: " + args[i];
      return false;
    }
    if (entry->metavar && !inlineValue) {
      if (i + 1 >= args.size()) {
        error = "missing value for: " + name;
        return false;
      }
      value = args[++i];
    } else if (!entry->metavar && inlineValue) {
      error = name + " takes no value";
      return false;
    }
    if (!entry->apply(options, value, error)) return false;
  }
  if (options.help || options.version || options.listPorts || !options.checkPort.empty())
    return true;
  if (options.ports.empty()) {
    error = "--port NAME is required";
    return false;
  }
  for (std::size_t i = 0; i < options.ports.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (options.ports[i] == options.ports[j]) {
        error = "--port " + options.ports[i] + " is given twice";
        return false;
      }
  if (!options.loop && (options.count > 0)) {
    error = "--count needs --loop";
    return false;
  }
  return true;
}

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "Usage: %s --port NAME [--port NAME]... [OPTION]...\n"
               "  or:  %s --list-ports [--json]\n"
               "  or:  %s --check-port NAME\n"
               "Write the built-in firmware image (or an Intel HEX file) into the device\n"
               "whose bootloader answers on serial port NAME (COM3 on Windows, a device\n"
               "path such as /dev/ttyUSB0 elsewhere). Switch the device on when asked.\n"
               "Given several ports, write them all at once, each on its own.\n"
               "Ctrl-C, SIGTERM and SIGHUP cancel (all ports); so do, on Windows, Ctrl-Break,\n"
               "closing the console, log-off and shutdown. The ports are released either way.\n"
               "\n"
               "Options:\n",
               kProgram, kProgram, kProgram);
  for (const OptionEntry& entry : OptionTable()) {
    if (!entry.help) continue;
    std::string left = entry.name;
    if (entry.name == std::string("--help")) left = "-h, --help";
    if (entry.metavar) left += std::string(" ") + entry.metavar;
    // A help text of several lines goes on under its first one.
    std::string help = entry.help;
    for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
      help.insert(at + 1, std::string(2 + 24 + 1, ' '));
    std::fprintf(to, "  %-24s %s\n", left.c_str(), help.c_str());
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
               "  130  cancelled (Ctrl-C)\n"
               "  143  cancelled by SIGTERM (Windows: log-off, shutdown), 129 by SIGHUP\n"
               "       (Windows: the console closed)\n"
               "With several ports, 0 only when every device was written, otherwise the\n"
               "status of the first port that failed, in the order given. With --loop,\n"
               "the status of the first device that failed, else 0 (130 after Ctrl-C).\n");
}

}  // namespace veltra::cli
