// SPDX-License-Identifier: MIT
// In-process stand-ins for the serial port, the device behind it and the
// window, all writing into one event log so that tests can check the order
// in which lines, texts, waits and bytes happen.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/packet.h"
#include "engine/window_services.h"
#include "serial/serial_port.h"

namespace veltra::testing {

inline std::string Hex(const std::uint8_t* data, std::size_t n) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
    s += buf;
  }
  return s;
}

struct EventLog {
  std::vector<std::string> events;
  void Add(std::string e) { events.push_back(std::move(e)); }
  // Only the events starting with `prefix`.
  std::vector<std::string> Only(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
};

// How the simulated device answers. Data packets count from 1.
struct DeviceScript {
  int helloAnsweredFrom = 1;    // the first hello that gets 0xEB; 0 = never
  int babble = 0;               // wrong bytes sent back on every hello, before any answer
  std::set<int> noAnswer{};     // data packets left unanswered
  std::set<int> wrongAnswer{};  // answered E7 00
  std::set<int> halfAnswer{};   // only E7 arrives
  std::set<int> lateAnswer{};   // the answer arrives after the read gave up
  std::set<int> extraBytes{};   // a good answer followed by surplus bytes
  std::map<int, std::uint8_t> statusAnswer{};  // answered E7 and this status byte
  // Bytes that reach the host at data packet K ahead of its own answer (a
  // copy of an earlier answer, stale bytes).
  std::map<int, std::vector<std::uint8_t>> ahead{};
  // Bytes that reach the host at data packet K just after its answer was
  // read (a copy of the answer, surplus that comes late).
  std::map<int, std::vector<std::uint8_t>> behind{};
  // From data packet K's answer on, every read finds one more of this byte
  // waiting behind what it takes: a line that never goes quiet.
  int streamFrom = 0;
  std::uint8_t streamByte = kAnsEnd;
  // Bytes that arrive just after the first read that waited and found the
  // line silent once data packets were answered (the quiet wait's last look).
  std::vector<std::uint8_t> afterSilence{};
  bool answerEnd = true;
  std::uint8_t endAnswer = kAnsEnd;
  std::vector<std::uint8_t> afterEnd{};  // behind the end's answer
  int goneAtPacket = 0;  // from this data packet on the port reports the device gone
};

struct FakeDevice {
  DeviceScript script;
  int hellos = 0;
  int packets = 0;
  bool gone = false;
  std::vector<std::vector<std::uint8_t>> received;  // every write, as sent
  std::deque<std::uint8_t> pending;                 // bytes waiting to be read
  std::vector<std::uint8_t> late;                   // bytes that come after the read

  void OnWrite(const std::uint8_t* data, std::uint32_t n) {
    received.emplace_back(data, data + n);
    if (n == 0) return;
    switch (data[0]) {
      case kCmdHello:
        ++hellos;
        pending.insert(pending.end(), static_cast<std::size_t>(script.babble), 0x00);
        if (script.helloAnsweredFrom > 0 && hellos >= script.helloAnsweredFrom)
          pending.push_back(kAnsHello);
        break;
      case kCmdData: {
        const int k = ++packets;
        if (script.goneAtPacket > 0 && k >= script.goneAtPacket) gone = true;
        if (gone) break;
        std::vector<std::uint8_t> answer{kAnsData0, kAnsData1};
        if (script.noAnswer.count(k)) answer.clear();
        if (script.wrongAnswer.count(k)) answer = {kAnsData0, 0x00};
        if (script.halfAnswer.count(k)) answer = {kAnsData0};
        if (const auto it = script.statusAnswer.find(k); it != script.statusAnswer.end())
          answer = {kAnsData0, it->second};
        if (script.extraBytes.count(k))
          for (std::uint8_t b : {0x55, 0xAA, 0x00}) answer.push_back(b);
        if (const auto it = script.ahead.find(k); it != script.ahead.end())
          pending.insert(pending.end(), it->second.begin(), it->second.end());
        if (script.lateAnswer.count(k))
          late = answer;
        else
          pending.insert(pending.end(), answer.begin(), answer.end());
        if (const auto it = script.behind.find(k); it != script.behind.end())
          late.insert(late.end(), it->second.begin(), it->second.end());
        break;
      }
      case kCmdEnd:
        if (script.answerEnd) pending.push_back(script.endAnswer);
        pending.insert(pending.end(), script.afterEnd.begin(), script.afterEnd.end());
        break;
      default: break;
    }
  }
};

// Results the fake port's set-up calls give, to drive OpenCom's failures.
struct PortFaults {
  bool getState = true, setState = true, setTimeouts = true, purge = true;
  bool read = true;  // false: the device is gone, every read fails
};

class FakePort : public SerialPort {
 public:
  FakePort(EventLog& log, FakeDevice& device, PortFaults faults, int& openCount)
      : log_(log), device_(device), faults_(faults), openCount_(openCount) {
    ++openCount_;
  }
  ~FakePort() override {
    --openCount_;
    log_.Add("close");
  }

  bool GetCommState(Dcb& dcb) override {
    dcb = Dcb{9600, 7, 2, 2, 0x3011};  // whatever the port had before
    return faults_.getState;
  }
  bool SetCommState(const Dcb& dcb) override {
    lastDcb = dcb;
    return faults_.setState;
  }
  bool GetCommTimeouts(CommTimeouts& t) override {
    t = timeouts_;
    return true;
  }
  bool SetCommTimeouts(const CommTimeouts& t) override {
    timeouts_ = t;
    log_.Add("timeouts " + std::to_string(t.ReadIntervalTimeout) + "/" +
             std::to_string(t.ReadTotalTimeoutMultiplier) + "/" +
             std::to_string(t.ReadTotalTimeoutConstant) + " w " +
             std::to_string(t.WriteTotalTimeoutMultiplier) + "/" +
             std::to_string(t.WriteTotalTimeoutConstant));
    return faults_.setTimeouts;
  }
  bool PurgeComm(std::uint32_t flags) override {
    log_.Add(flags == kPurgeAll ? "purge" : "purge partial");
    if (flags & kPurgeRxClear) device_.pending.clear();
    return faults_.purge;
  }
  bool EscapeCommFunction(EscapeCode code) override {
    switch (code) {
      case EscapeCode::SetDtr: log_.Add("DTR+"); break;
      case EscapeCode::ClrDtr: log_.Add("DTR-"); break;
      case EscapeCode::SetRts: log_.Add("RTS+"); break;
      case EscapeCode::ClrRts: log_.Add("RTS-"); break;
    }
    return false;  // like a line the port does not have: must change nothing
  }
  bool WriteFile(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override {
    log_.Add("write " + Hex(data, count));
    device_.OnWrite(data, count);
    written = count;
    return true;
  }
  bool ReadFile(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got) override {
    got = 0;
    if (!faults_.read) {
      log_.Add("read " + std::to_string(count) + " failed");
      return false;
    }
    while (got < count && !device_.pending.empty()) {
      buffer[got++] = device_.pending.front();
      device_.pending.pop_front();
    }
    log_.Add("read " + std::to_string(count) + " got " + std::to_string(got));
    // What comes too late lands in the buffer after the read returned.
    device_.pending.insert(device_.pending.end(), device_.late.begin(), device_.late.end());
    device_.late.clear();
    const DeviceScript& s = device_.script;
    if (s.streamFrom > 0 && device_.packets >= s.streamFrom)
      device_.pending.push_back(s.streamByte);
    const bool waited = timeouts_.ReadIntervalTimeout != 0xFFFFFFFF;
    if (got == 0 && waited && !s.afterSilence.empty() && device_.packets > 0 &&
        !afterSilenceSent_) {
      afterSilenceSent_ = true;
      device_.pending.insert(device_.pending.end(), s.afterSilence.begin(), s.afterSilence.end());
    }
    return !device_.gone;
  }

  Dcb lastDcb;

 private:
  EventLog& log_;
  FakeDevice& device_;
  PortFaults faults_;
  CommTimeouts timeouts_{};
  int& openCount_;
  bool afterSilenceSent_ = false;
};

// Hands out FakePorts; like a real port it refuses a second opener.
class FakeOpener : public PortOpener {
 public:
  FakeOpener(EventLog& log, FakeDevice& device) : log_(log), device_(device) {}

  std::unique_ptr<SerialPort> Open(const std::string& name) override {
    log_.Add("open " + name);
    opened.push_back(name);
    if (!exists || name.empty() || openCount > 0) return nullptr;  // "" names no port
    auto port = std::make_unique<FakePort>(log_, device_, faults, openCount);
    last = port.get();
    return port;
  }

  bool exists = true;
  PortFaults faults;
  int openCount = 0;
  FakePort* last = nullptr;
  std::vector<std::string> opened;

 private:
  EventLog& log_;
  FakeDevice& device_;
};

// The window services, recording what the user would see.
class FakeWindow : public WindowServices {
 public:
  explicit FakeWindow(EventLog& log) : log_(log) {}

  void SetStatusText(const std::string& text) override {
    statuses.push_back(text);
    log_.Add("status " + text);
  }
  void SetProgress(int position) override { progress.push_back(position); }
  void ShowMessage(const std::string& text) override {
    boxes.push_back(text);
    log_.Add("box " + text);
    Pump();  // a modal box pumps too
  }
  void ProcessMessages() override { Pump(); }
  void TimedWait() override {
    log_.Add("wait");
    Pump();
  }
  void Beep() override { log_.Add("beep"); }
  bool EepromChecked() override { return eeprom; }

  // Called at every pumping point with its 1-based number.
  std::function<void(int)> onPump;
  int pumps = 0;
  bool eeprom = true;
  std::vector<std::string> statuses;
  std::vector<std::string> boxes;
  std::vector<int> progress;

 private:
  void Pump() {
    ++pumps;
    if (onPump) onPump(pumps);
  }
  EventLog& log_;
};

}  // namespace veltra::testing
