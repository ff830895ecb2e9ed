// SPDX-License-Identifier: MIT
// The Write, driven by arbitrary image lines, arbitrary device answers and
// arbitrary cancels and closes at its pumping points, over an in-process
// port. Besides the sanitizers' findings it aborts when the Write says
// "End of writing. All OK !" without every record that was due having gone
// out and been acknowledged, or when a byte goes out after a close.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/downloader.h"
#include "engine/packet.h"
#include "hex/intel_hex.h"

using namespace veltra;

namespace {

struct Exchange {
  std::vector<std::uint8_t> sent;
  std::vector<std::uint8_t> answer;  // what the exchange's own read got
  bool readOk = true;
  int reads = 0;
  // What later reads got before the next request: the looks between
  // answers and the quiet wait before the end command.
  std::vector<std::uint8_t> late;
};

struct Script {
  explicit Script(FuzzedDataProvider& in) : in(in) {}
  FuzzedDataProvider& in;
  std::vector<Exchange> exchanges;
  bool closeRaised = false;
  bool wroteAfterClose = false;
};

class ScriptedPort : public SerialPort {
 public:
  explicit ScriptedPort(Script& s) : s_(s) {}
  bool GetCommState(Dcb& dcb) override {
    dcb = Dcb{};
    return true;
  }
  bool SetCommState(const Dcb&) override { return true; }
  bool GetCommTimeouts(CommTimeouts& t) override {
    t = timeouts_;
    return true;
  }
  bool SetCommTimeouts(const CommTimeouts& t) override {
    timeouts_ = t;
    return true;
  }
  bool PurgeComm(std::uint32_t) override { return true; }
  bool EscapeCommFunction(EscapeCode) override { return true; }
  bool WriteFile(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override {
    if (s_.closeRaised) s_.wroteAfterClose = true;
    s_.exchanges.push_back({std::vector<std::uint8_t>(data, data + count), {}, true, 0, {}});
    written = count;
    return true;
  }
  bool ReadFile(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got) override {
    got = 0;
    if (s_.in.remaining_bytes() == 0) return true;  // the line stays quiet
    Exchange* last = s_.exchanges.empty() ? nullptr : &s_.exchanges.back();
    std::vector<std::uint8_t> bytes;
    bool ok = true;
    std::vector<std::uint8_t> good;
    if (last && !last->sent.empty()) {
      switch (last->sent[0]) {
        case kCmdHello: good = {kAnsHello}; break;
        case kCmdData: good = {kAnsData0, kAnsData1}; break;
        case kCmdEnd: good = {kAnsEnd}; break;
        default: break;
      }
    }
    switch (s_.in.ConsumeIntegralInRange<int>(0, 15)) {
      case 10:  // silence
        break;
      case 11:  // the first byte only
        if (!good.empty()) bytes = {good[0]};
        break;
      case 12:  // the last byte wrong
        bytes = good;
        if (!bytes.empty()) bytes.back() ^= s_.in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
        break;
      case 13:  // whatever the line carries
        bytes = s_.in.ConsumeBytes<std::uint8_t>(
            s_.in.ConsumeIntegralInRange<std::uint32_t>(0, count));
        break;
      case 14:  // the port fails
        ok = false;
        break;
      case 15:  // a good answer and more behind it
        bytes = good;
        bytes.push_back(s_.in.ConsumeIntegral<std::uint8_t>());
        break;
      default:  // the answer a good device gives, once
        if (!last || last->reads == 0) bytes = good;
        break;
    }
    if (bytes.size() > count) bytes.resize(count);
    for (std::uint8_t b : bytes) buffer[got++] = b;
    if (last) {
      if (last->reads++ == 0) {
        last->answer.insert(last->answer.end(), bytes.begin(), bytes.end());
        last->readOk = ok;
      } else {
        last->late.insert(last->late.end(), bytes.begin(), bytes.end());
      }
    }
    return ok;
  }

 private:
  Script& s_;
  CommTimeouts timeouts_{};
};

class ScriptedOpener : public PortOpener {
 public:
  explicit ScriptedOpener(Script& s) : s_(s) {}
  std::unique_ptr<SerialPort> Open(const std::string&) override {
    return std::make_unique<ScriptedPort>(s_);
  }

 private:
  Script& s_;
};

class ScriptedWindow : public WindowServices {
 public:
  ScriptedWindow(Script& s, bool eeprom) : s_(s), eeprom_(eeprom) {}
  void Attach(Downloader* engine) { engine_ = engine; }
  void SetStatusText(const std::string& text) override { statuses.push_back(text); }
  void SetProgress(int position) override {
    if (position < 0 || position > 100) std::abort();
  }
  void ShowMessage(const std::string&) override { Pump(); }
  void ProcessMessages() override { Pump(); }
  void TimedWait() override { Pump(); }
  void Beep() override {}
  bool EepromChecked() override { return eeprom_; }

  std::vector<std::string> statuses;
  bool cancelled = false;

 private:
  void Pump() {
    if (!engine_) return;
    // With the script used up nobody is left to answer: end the wait.
    const int what = s_.in.remaining_bytes() == 0 ? 1 : s_.in.ConsumeIntegralInRange<int>(0, 31);
    if (what == 1) {
      engine_->CancelRequested = true;
      cancelled = true;
    } else if (what == 2) {
      engine_->CancelRequested = true;
      engine_->CloseRequested = true;
      s_.closeRaised = true;
      cancelled = true;
    }
  }
  Script& s_;
  bool eeprom_;
  Downloader* engine_ = nullptr;
};

std::string Line(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeRandomLengthString(64);
  static constexpr std::uint8_t kTypes[] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 0x42};
  const std::uint8_t type = kTypes[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kTypes - 1)];
  const auto address = in.ConsumeIntegral<std::uint16_t>();
  const auto data = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40));
  std::string line;
  hex::AppendRecord(line, type, address, data, "");
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
    line.resize(in.ConsumeIntegralInRange<std::size_t>(0, line.size()));
  return line;
}

// What the Write owes the device is worked out here without the engine's own
// record reading: a line the strict reader takes as a record gives its
// fields from there; any other line is read character by character below.
// Either way the packet is laid out afresh: E3, W high, W low, C, the plain
// sum of the data, then every word of the record high byte first.

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two characters the lenient way: both digits, their value; a digit then
// something else, that digit alone; anything else first, 0.
std::uint8_t Lenient(const std::string& line, std::size_t at) {
  const int high = DigitValue(line[at]);
  const int low = DigitValue(line[at + 1]);
  if (high < 0) return 0;
  return static_cast<std::uint8_t>(low < 0 ? high : high * 16 + low);
}

// Address and data of a "00" line, or false when it cannot be sent whole:
// more data than one packet carries, or a line that ends before its data.
bool RecordOf(const std::string& line, std::uint16_t& address, std::vector<std::uint8_t>& data) {
  const hex::ReadResult strict = hex::ReadRecords(line);
  if (!strict.fault && strict.records.size() == 1 && strict.records[0].type == 0) {
    address = strict.records[0].address;
    data = strict.records[0].data;
  } else {
    const std::size_t count = Lenient(line, 1);
    if (line.size() < 9 + 2 * count) return false;
    address = static_cast<std::uint16_t>(Lenient(line, 3) * 256 + Lenient(line, 5));
    data.clear();
    for (std::size_t i = 0; i < count; ++i) data.push_back(Lenient(line, 9 + 2 * i));
  }
  return data.size() <= 36;
}

std::vector<std::uint8_t> PacketOf(std::uint16_t address, const std::vector<std::uint8_t>& data) {
  const unsigned w = address / 2u;
  std::vector<std::uint8_t> packet{0xE3, static_cast<std::uint8_t>(w >> 8),
                                   static_cast<std::uint8_t>(w),
                                   static_cast<std::uint8_t>(data.size()), 0};
  unsigned sum = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // A lone last byte has no partner and stays where it is.
    const std::size_t from = i + 1 < data.size() || data.size() % 2 == 0 ? i ^ 1u : i;
    packet.push_back(data[from]);
    sum += data[i];
  }
  packet[4] = static_cast<std::uint8_t>(sum);
  return packet;
}

// The packets a Write of `lines` owes the device, or false when the walk
// must fail on one of its lines. The last line is never looked at.
bool DuePackets(const TStringList& lines, bool eeprom,
                std::vector<std::vector<std::uint8_t>>& due) {
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] != ':' || line.size() < 9) return false;
    const std::string type = line.substr(7, 2);
    if (type == "01") break;
    if (type != "00") continue;
    // Records in an area that is passed over are never sent, so they need
    // not fit a packet: the area is read from the address field alone.
    const unsigned w = (Lenient(line, 3) * 256 + Lenient(line, 5)) / 2u;
    if (w >= 0x2000 && w < 0x2100) continue;  // configuration: never sent
    if (w >= 0x2100 && !eeprom) continue;     // EEPROM data: only when asked for
    std::uint16_t address = 0;
    std::vector<std::uint8_t> data;
    if (!RecordOf(line, address, data)) return false;
    due.push_back(PacketOf(address, data));
  }
  return true;
}

// Nor over a refusal that came late, between answers: an E7 not followed by
// E4, or a refusing status (E5, E6, E8) on its own.
bool HoldsARefusal(const std::vector<std::uint8_t>& late) {
  for (std::size_t i = 0; i < late.size(); ++i) {
    const std::uint8_t b = late[i];
    if (b == 0xE5 || b == 0xE6 || b == 0xE8) return true;
    if (b == kAnsData0 && (i + 1 == late.size() || late[i + 1] != kAnsData1)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  TStringList lines(in.ConsumeIntegralInRange<std::size_t>(0, 24));
  for (std::string& line : lines) line = Line(in);
  const bool eeprom = in.ConsumeBool();
  const bool giveUp = in.ConsumeBool();

  Script script(in);
  ScriptedOpener opener(script);
  ScriptedWindow window(script, eeprom);
  Downloader engine(window, opener);
  window.Attach(&engine);
  engine.GiveUpWhenPortGone = giveUp;
  auto now = std::chrono::steady_clock::time_point{};
  engine.Now = [&now] { return now += std::chrono::milliseconds(1); };

  engine.Programing(lines);
  if (engine.WriteActive) std::abort();
  if (script.wroteAfterClose) std::abort();

  bool allOk = false;
  for (const std::string& s : window.statuses) allOk = allOk || s == "End of writing. All OK !";
  if (!allOk) return 0;

  std::vector<std::vector<std::uint8_t>> due;
  if (!DuePackets(lines, eeprom, due)) std::abort();
  // The hellos before the one answered may still be answered, late: an EB
  // of theirs ahead of an answer is passed over, at most one each.
  int owed = -1;
  for (const Exchange& e : script.exchanges)
    if (!e.sent.empty() && e.sent[0] == kCmdHello) ++owed;
  std::vector<std::vector<std::uint8_t>> acked;
  bool endGood = false;
  const Exchange* end = nullptr;
  for (const Exchange& e : script.exchanges) {
    if (e.sent.empty() || (e.sent[0] != kCmdData && e.sent[0] != kCmdEnd)) continue;
    if (end) std::abort();  // anything after the end command
    // All that came back after the request, in order: its answer first.
    std::vector<std::uint8_t> back = e.answer;
    back.insert(back.end(), e.late.begin(), e.late.end());
    std::size_t at = 0;
    while (at < back.size() && back[at] == kAnsHello && owed > 0) {
      ++at;
      --owed;
    }
    const std::vector<std::uint8_t> good = e.sent[0] == kCmdData
                                               ? std::vector<std::uint8_t>{kAnsData0, kAnsData1}
                                               : std::vector<std::uint8_t>{kAnsEnd};
    const bool answered = e.readOk && back.size() >= at + good.size() &&
                          std::equal(good.begin(), good.end(), back.begin() + at);
    // "All OK" over a packet that was not acknowledged, or over a refusal
    // that came after its answer, between answers.
    if (!answered) std::abort();
    if (HoldsARefusal({back.begin() + at + good.size(), back.end()})) std::abort();
    if (e.sent[0] == kCmdData) {
      acked.push_back(e.sent);
    } else {
      end = &e;
      endGood = true;
    }
  }
  if (acked != due) std::abort();
  if (!end || !endGood) std::abort();
  return 0;
}
