// SPDX-License-Identifier: MIT
#include "sim/options.h"

#include <charconv>
#include <optional>
#include <set>
#include <string_view>

namespace veltra::sim {
namespace {

std::optional<unsigned> Number(std::string_view text, unsigned low) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < low) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  DeviceConfig& device = options.device;
  Faults& faults = device.faults;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      error = name + " needs a value";
      return std::nullopt;
    };
    auto number = [&](unsigned& target, unsigned low) {
      auto text = value();
      if (!text) return false;
      auto parsed = Number(*text, low);
      if (!parsed) {
        error = name + ": '" + *text + "' is not a whole number of at least " + std::to_string(low);
        return false;
      }
      target = *parsed;
      return true;
    };
    auto packet = [&](std::set<unsigned>& set) {
      unsigned k = 0;
      if (!number(k, 1)) return false;
      set.insert(k);
      return true;
    };
    auto flag = [&](bool& target) {
      if (inline_value) {
        error = name + " takes no value";
        return false;
      }
      target = true;
      return true;
    };

    bool ok = true;
    if (name == "--help" || name == "-h") {
      ok = flag(options.help);
    } else if (name == "--version") {
      ok = flag(options.version);
    } else if (name == "--link") {
      auto text = value();
      ok = text && !text->empty();
      if (ok)
        options.link = *text;
      else if (text)
        error = "--link needs a path";
    } else if (name == "--off-ms") {
      ok = number(device.off_ms, 0);
    } else if (name == "--off-after-end") {
      ok = number(device.off_after_end_ms, 0);
    } else if (name == "--off-from-start") {
      ok = flag(device.off_from_start);
    } else if (name == "--never-hello") {
      ok = flag(faults.never_hello);
    } else if (name == "--babble") {
      ok = flag(faults.babble);
    } else if (name == "--no-end-answer") {
      ok = flag(faults.no_end_answer);
    } else if (name == "--wrong-end-answer") {
      ok = flag(faults.wrong_end_answer);
    } else if (name == "--baud") {
      ok = number(device.baud, 0);
    } else if (name == "--latency-ms") {
      ok = number(options.latency_ms, 0);
    } else if (name == "--latency-ticks") {
      ok = flag(options.latency_ticks);
    } else if (name == "--event-char") {
      auto text = value();
      ok = text.has_value();
      if (ok) {
        unsigned byte = 0;
        const char* first = text->data();
        const char* last = first + text->size();
        auto [end, ec] = std::from_chars(first, last, byte, 16);
        ok = !text->empty() && text->size() <= 2 && ec == std::errc() && end == last;
        if (ok)
          options.event_char = static_cast<std::uint8_t>(byte);
        else
          error = "--event-char: '" + *text + "' is not a byte in hex (00 to FF)";
      }
    } else if (name == "--write-times") {
      auto text = value();
      ok = text.has_value();
      if (ok) {
        if (*text == "typical") {
          device.write_times = WriteTimes::Typical;
        } else if (*text == "worst") {
          device.write_times = WriteTimes::Worst;
        } else if (*text == "instant") {
          device.write_times = WriteTimes::Instant;
        } else {
          error = "--write-times: '" + *text + "' is not typical, worst or instant";
          ok = false;
        }
      }
    } else if (name == "--packet-us") {
      ok = number(device.packet_us, 0);
    } else if (name == "--no-answer") {
      ok = packet(faults.no_answer);
    } else if (name == "--wrong-answer") {
      ok = packet(faults.wrong_answer);
    } else if (name == "--half-answer") {
      ok = packet(faults.half_answer);
    } else if (name == "--extra-bytes") {
      ok = packet(faults.extra_bytes);
    } else if (name == "--hangup") {
      ok = packet(faults.hangup);
    } else if (name == "--late-answer") {
      auto text = value();
      ok = text.has_value();
      if (ok) {
        std::string_view arg = *text;
        auto colon = arg.find(':');
        auto k = Number(arg.substr(0, colon), 1);
        std::optional<unsigned> ms = kDefaultLateMs;
        if (colon != std::string_view::npos) ms = Number(arg.substr(colon + 1), 0);
        ok = k && ms;
        if (ok)
          faults.late_answer_ms[*k] = *ms;
        else
          error = "--late-answer: '" + *text + "' is not K or K:MS";
      }
    } else if (name == "--writes") {
      ok = number(device.writes, 1);
    } else if (name == "--timeout-s") {
      ok = number(options.timeout_s, 1);
    } else if (name == "--compare") {
      auto text = value();
      ok = text.has_value();
      if (ok) options.compare = *text;
    } else if (name == "--compare-eeprom") {
      ok = flag(options.compare_eeprom);
    } else if (name == "--dump") {
      auto text = value();
      ok = text.has_value();
      if (ok) options.dump = *text;
    } else if (name == "--dump-each") {
      auto text = value();
      ok = text && !text->empty();
      if (ok)
        options.dump_each = *text;
      else if (text)
        error = "--dump-each needs a prefix";
    } else if (name == "--hello-late-ms") {
      ok = number(device.hello_late_ms, 0);
    } else if (name == "--reappear-ms") {
      ok = number(device.reappear_ms, 1);
    } else if (name == "--log") {
      ok = flag(options.log);
    } else {
      error = "unknown argument '" + args[i] + "'";
      ok = false;
    }
    if (!ok) return false;
  }
  if (options.compare_eeprom && options.compare.empty()) {
    error = "--compare-eeprom needs --compare";
    return false;
  }
  return true;
}

std::string Usage() {
  return R"(Usage: veltra-bootsim [OPTION]...
A simulated device bootloader on a pseudo-terminal. Prints one line
"PORT /dev/pts/N" on stdout; open that path as the serial port.

Port:
  --link PATH        also make PATH a symbolic link to the port (an old
                     symbolic link there is replaced, any other file is
                     refused); removed at exit
Power:
  --off-ms N         the device is off for N ms, counted from the first hello
                     it receives; while off it hears nothing (every byte,
                     hellos included, is ignored)
  --off-from-start   count the off time from start instead
  --off-after-end N  after each end command but the last (see --writes), the
                     device is off for N ms: switched off, then the next one on
  --never-hello      never answer the hello
  --reappear-ms N    after each end command but the last, once the restart
                     pulse is over, the port goes away (the pty is closed
                     and --link removed) and comes back N ms later on a new
                     pty, as a USB device that re-enumerates; the device and
                     its memory stay
  --babble           answer every hello at once with 00 instead of EB
Timing (the default is an instant line and a chip's typical write times):
  --baud N           model a line of N baud, 10 bit times per byte each way:
                     a byte arrives no earlier than one byte time after the
                     one before it, and an answer leaves no earlier than its
                     request's last byte, plus the device time, plus its own
                     bytes' time; answers leave in order. N is the device's
                     own speed too: the pty starts at it, and a host that sets
                     another one gets what two UARTs at those speeds make of
                     each other's bytes (wrong bytes, framing errors)
  --packet-us U      device time for each data packet, in microseconds
                     (default 0), besides its writes
  --write-times T    how long the chip takes to erase and write a 4-word
                     flash block or a data-EEPROM byte: typical (4 ms, the
                     default), worst (8 ms) or instant. A packet's writes are
                     the blocks and EEPROM bytes that do not already hold
                     what it asks; a program packet within two blocks gets
                     its E7 at once and its status after the writes, every
                     other packet both after them, as our bootloader answers
  --hello-late-ms N  after the first end command, each hello is answered N ms
                     late (a slow adapter, as a loop sees the device that it
                     has just written)
  --latency-ms N     model a USB adapter's latency timer: the device's bytes
                     reach the port N ms after the last of them came in, or
                     at once in full packets of 62 bytes
  --latency-ticks    with --latency-ms: the timer runs on its own, every N ms,
                     and what has come in goes on its next tick (the chip
                     sends a packet on every tick, data or none)
  --event-char XX    with --latency-ms: the adapter's event character (hex):
                     what has come in is passed on at once when byte XX
                     arrives (all answers but the hello's end in E4)
Faults, for data packet K (counted from 1 as received, hello and end not
counted); each may be repeated and all may be combined:
  --no-answer K      no answer
  --wrong-answer K   answer E7 00
  --half-answer K    answer E7 only
  --late-answer K[:MS]  answer MS ms after the packet (default 1500)
  --extra-bytes K    good answer followed by 55 AA 00
  --hangup K         hang up when packet K arrives (not stored, not answered)
                     and stop
  --no-end-answer    leave every end command unanswered
  --wrong-end-answer answer every end command with 00 instead of E4
Faults touch only the answer: a good packet is stored whatever its answer,
except under --hangup.
Ending:
  --writes N         stop 200 ms after the N-th end command (default 1); the
                     port may be closed and reopened in between, memory stays
  --timeout-s N      give up when N s pass without an end command (default
                     120)
  --compare FILE     at exit, compare memory with an Intel HEX file: each
                     program word it defines must match, every other program
                     word must be erased (3FFF)
  --compare-eeprom   also compare EEPROM words (0x2100 and above) both ways;
                     configuration words are never compared
  --dump FILE        at exit, write memory as Intel HEX (program words that
                     are not erased, configuration and EEPROM words received)
  --dump-each PREFIX after each end command, write memory as --dump does to
                     PREFIXn.hex (n = 1, 2, ...) and erase it: each Write
                     is a new device
  --log              describe each exchange on stderr
  --help             show this text
  --version          print the version

A data packet is E3, W high, W low, C, S, then C data bytes, each word high
byte first; S is the sum of the data bytes modulo 256. Good: answer E7 E4
and store. C may be up to 64, as many as our bootloader takes (the built-in
image's records carry 16, joined by --packet-bytes 32 two to a packet). Bad
sum: answer E7 E5. C above 64, C odd, words that are not all program memory
(below 0x2000) or all EEPROM (0x2100-0x21FF), a program word above 3FFF or
an EEPROM word above 00FF: answer E7 E6. Either way nothing is stored, as
the bootloader firmware answers them. A packet whose bytes stop for 500 ms
is dropped, and what follows it until the line has been quiet for 500 ms
again. Hello EA is answered EB, end ED is answered E4; any other byte
outside a packet is ignored.

Exit status: 0 all end commands came (and memory matched, with --compare);
1 memory differs; 2 usage error; 3 not all end commands came (hang-up,
timeout, signal). A summary goes to stderr at exit.
)";
}

}  // namespace veltra::sim
