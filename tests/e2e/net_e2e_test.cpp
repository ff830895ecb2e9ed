// SPDX-License-Identifier: MIT
// The command line writing through ser2net, the serial-to-network server
// users run, in front of the simulated device's pseudo-terminal: ser2net is
// started on 127.0.0.1 with a configuration written here, on a free port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "hex/intel_hex.h"
#include "tests/support/cli_paths.h"
#include "tests/support/delay_relay.h"
#include "tests/support/process.h"
#include "tests/support/ser2net.h"
#include "tests/support/test_dir.h"

namespace veltra::testing {
namespace {

struct Device {
  Child sim;
  std::string pty;
};

Device StartDevice(std::vector<std::string> args) {
  args.insert(args.begin(), kSim);
  Device d;
  d.pty = StartSimulator(d.sim, args);
  return d;
}

class Through : public ::testing::TestWithParam<Scheme> {};

TEST_P(Through, Ser2netTheBuiltInImageIsWrittenAndMatches) {
  Device dev = StartDevice({"--compare", kImage, "--timeout-s", "60"});
  ASSERT_FALSE(dev.pty.empty()) << dev.sim.errText;
  Ser2net server;
  ASSERT_TRUE(server.Start({{GetParam(), dev.pty}})) << server.Log();
  Child cli = Child::Start({kCli, "--port", server.Name(0)});
  ASSERT_TRUE(cli.Wait(60000)) << cli.outText << cli.errText;
  ASSERT_TRUE(dev.sim.Wait(10000));
  SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText + "\nsim:\n" +
               dev.sim.errText + "\nser2net:\n" + server.Log());
  EXPECT_EQ(cli.status, 0);
  EXPECT_NE(cli.outText.find("Reset\n"), std::string::npos);
  EXPECT_NE(cli.outText.find(kAllOk + "\n"), std::string::npos);
  EXPECT_EQ(dev.sim.status, 0) << "the end was not seen or the memory differs";
  // Said once, before the Write, and only where it is so.
  const std::string pulses = "the reset and restart pulses (RTS, DTR) cannot be sent";
  const auto said = cli.errText.find(pulses);
  if (GetParam() == Scheme::Socket) {
    ASSERT_NE(said, std::string::npos);
    EXPECT_EQ(cli.errText.find(pulses, said + 1), std::string::npos);
  } else {
    EXPECT_EQ(said, std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, Through, ::testing::Values(Scheme::Rfc2217, Scheme::Socket),
                         [](const auto& info) { return std::string(SchemeText(info.param)); });

// Program words whose low byte is 0xFF and checksums of 0xFF: a loader that
// sent them undoubled would lose a byte in every packet.
std::string ImageOfIacs() {
  std::string text = ":020000040000FA\n";
  for (std::uint16_t address = 0; address < 0x400; address += 16) {
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 8; ++i) {
      data.push_back(0xFF);
      data.push_back(i % 2 ? 0x3F : static_cast<std::uint8_t>((address >> 4) & 0x3F));
    }
    hex::AppendRecord(text, 0x00, address, data, "\n");
  }
  return text + ":00000001FF\n";
}

TEST(Ser2net, AnImageFullOf0xFFBytesArrivesWhole) {
  const std::string image = TestPath("iacs.hex");
  std::ofstream(image) << ImageOfIacs();
  Device dev = StartDevice({"--compare", image, "--timeout-s", "60"});
  ASSERT_FALSE(dev.pty.empty()) << dev.sim.errText;
  Ser2net server;
  ASSERT_TRUE(server.Start({{Scheme::Rfc2217, dev.pty}})) << server.Log();
  Child cli = Child::Start({kCli, "--port", server.Name(0), "--image", image});
  ASSERT_TRUE(cli.Wait(60000)) << cli.outText << cli.errText;
  ASSERT_TRUE(dev.sim.Wait(10000));
  SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText + "\nsim:\n" +
               dev.sim.errText);
  EXPECT_EQ(cli.status, 0);
  EXPECT_NE(cli.outText.find(kAllOk + "\n"), std::string::npos);
  EXPECT_EQ(dev.sim.status, 0);
  std::remove(image.c_str());
}

TEST(Ser2net, AGangOfTwoNetworkPortsAndALocalOne) {
  std::vector<Device> devs;
  for (int i = 0; i < 3; ++i) {
    devs.push_back(StartDevice({"--compare", kImage, "--timeout-s", "90"}));
    ASSERT_FALSE(devs.back().pty.empty()) << devs.back().sim.errText;
  }
  Ser2net server;
  ASSERT_TRUE(server.Start({{Scheme::Rfc2217, devs[0].pty}, {Scheme::Socket, devs[1].pty}}))
      << server.Log();
  Child cli = Child::Start(
      {kCli, "--port", server.Name(0), "--port", server.Name(1), "--port", devs[2].pty});
  ASSERT_TRUE(cli.Wait(90000)) << cli.outText << cli.errText;
  SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
  EXPECT_EQ(cli.status, 0);
  EXPECT_NE(cli.outText.find("3 of 3 written"), std::string::npos);
  for (Device& d : devs) {
    ASSERT_TRUE(d.sim.Wait(10000));
    EXPECT_EQ(d.sim.status, 0) << d.sim.errText;
  }
}

TEST(Ser2net, EachFaultAtTheOpenSaysItsCauseAndSendsNothing) {
  Device dev = StartDevice({"--timeout-s", "60"});
  ASSERT_FALSE(dev.pty.empty()) << dev.sim.errText;
  Ser2net server;  // plain TCP: no Telnet answers come from it
  ASSERT_TRUE(server.Start({{Scheme::Socket, dev.pty}})) << server.Log();
  const std::string raw = "127.0.0.1:" + std::to_string(server.Port(0));
  const RefusingPort refusing;
  ASSERT_GT(refusing.Port(), 0);
  const std::string nobody = "127.0.0.1:" + std::to_string(refusing.Port());
  struct Case {
    std::string port;
    std::string cause;
  };
  const Case cases[] = {
      {"rfc2217://" + nobody, "connection refused: nothing listens at " + nobody},
      {"socket://" + nobody, "connection refused: nothing listens at " + nobody},
      {"rfc2217://no-such-host.invalid:2000", "name not resolved: no-such-host.invalid"},
      {"rfc2217://" + raw, "not an RFC 2217 server: " + raw},
      {"rfc2217://[::1:2000", "not a network port name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Child cli = Child::Start({kCli, "--port", c.port});
    ASSERT_TRUE(cli.Wait(30000)) << cli.outText << cli.errText;
    EXPECT_EQ(cli.status, 3);
    EXPECT_EQ(cli.errText.rfind("Open port error !\n", 0), 0u) << cli.errText;
    EXPECT_NE(cli.errText.find(c.port + ": " + c.cause), std::string::npos) << cli.errText;
    EXPECT_EQ(cli.outText.find("Reset"), std::string::npos) << cli.outText;
  }
  // The one that reached a server that is none tells what to give instead.
  Child cli = Child::Start({kCli, "--port", "rfc2217://" + raw});
  ASSERT_TRUE(cli.Wait(30000));
  EXPECT_NE(cli.errText.find("give socket://" + raw), std::string::npos) << cli.errText;
}

TEST(Ser2net, AConnectionKilledMidWriteIsDeviceGoneWithinTwoSeconds) {
  Device dev = StartDevice({"--baud", "19200", "--timeout-s", "60"});
  ASSERT_FALSE(dev.pty.empty()) << dev.sim.errText;
  Ser2net server;
  ASSERT_TRUE(server.Start({{Scheme::Rfc2217, dev.pty}})) << server.Log();
  Child cli = Child::Start({kCli, "--port", server.Name(0)});
  ASSERT_TRUE(cli.ReadUntil("Progress 20 %", 30000)) << cli.outText << cli.errText;
  server.Kill();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(cli.Wait(10000)) << cli.outText << cli.errText;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
  EXPECT_EQ(cli.status, 7);
  EXPECT_LT(seconds, 2.0) << "ended " << seconds << " s after the kill, allowed under 2 s";
  EXPECT_EQ(cli.outText.find(kAllOk), std::string::npos);
  EXPECT_NE(cli.outText.find("Wrong writing !"), std::string::npos);
}

// A small RFC 2217 server that plays the device itself and writes down
// every command it is sent, to show what ser2net cannot (a pseudo-terminal
// has no modem lines): which SET-CONTROL and PURGE-DATA come, in what order.
// It can also play the device alone, on plain TCP (socket://) or on a
// pseudo-terminal, and answer purges oddly.
using Bytes = std::vector<std::uint8_t>;

class RecordingServer {
 public:
  enum class Over { Rfc2217, Socket, Pty };
  // What the server does with the purges around packet `oddAt`.
  enum class OddPurge {
    None,
    Unasked,  // a PURGE-DATA answer nobody asked for, right after its answer
    Doubled,  // the purge before it answered once more, after its answer
    Late,     // the purges after its answer answered only after the next packet's
  };
  struct Behaviour {
    Over over = Over::Rfc2217;
    bool chatter = false;             // NOTIFY and NOP between the bytes of every answer
    bool endAnswerInCommand = false;  // the end's answer byte sent inside a Telnet command
    int helloSilence = 0;             // hellos left unanswered first (the device still off)
    int unansweredFrom = 0;           // PURGE-DATA left unanswered, counted from 1 ...
    int unanswered = 0;               // ... this many of them
    bool answerFirstPurgeOnly = false;
    bool closeAfterNegotiation = false;  // gone at the first line setting
    int dontBinaryAfterPacket = 0;       // DONT BINARY once that many packets were answered
    bool binaryAgain = false;            // ... and BINARY taken up again when asked
    bool dropBothWays = false;           // ... stopped both ways (DONT and WONT)
    int refuse = 0;                      // packet answered E7 E6, not stored
    int repeatAfter = 0;                 // after this packet's answer ...
    int repeatMs = 30;                   // ... this much later ...
    Bytes repeat = {};                   // ... these bytes come once more
    int repeatUs = -1;                   // ... or this many microseconds later
    int repeatGapMs = 0;                 // ... one byte at a time, this far apart
    int refuseAfterMs = 0;               // the refusal goes out this much later
    // The device's answers leave behind what it has scheduled, in order, as
    // one UART sends them (the end's answer behind a late refusal).
    bool inOrder = false;
    int streamAfter = 0;  // after this packet's answer, E4 every 10 ms, for good
    bool noEndAnswer = false;
    OddPurge oddPurge = OddPurge::None;
    int oddAt = 0;
  };

  bool Start(Behaviour behaviour) {
    behaviour_ = behaviour;
    if (behaviour.over == Over::Pty) {
      client_ = posix_openpt(O_RDWR | O_NOCTTY);
      if (client_ < 0 || grantpt(client_) != 0 || unlockpt(client_) != 0) return false;
      pty_ = ptsname(client_);
      thread_ = std::thread([this] { Run(); });
      return true;
    }
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  std::string Name() const {
    if (behaviour_.over == Over::Pty) return pty_;
    return std::string(behaviour_.over == Over::Socket ? "socket" : "rfc2217") +
           "://127.0.0.1:" + std::to_string(port_);
  }
  int Port() const { return port_; }
  // Program and EEPROM words as the packets left them.
  const std::map<unsigned, unsigned>& Memory() {
    if (thread_.joinable()) thread_.join();
    return memory_;
  }
  // The longest pause in the stream after `streamAfter`: a busy machine can
  // hold the device's thread back long enough to make the line quiet.
  std::chrono::milliseconds WorstStreamGap() {
    if (thread_.joinable()) thread_.join();
    return worstStreamGap_;
  }
  // Once the client has gone.
  const std::vector<std::string>& Events() {
    if (thread_.joinable()) thread_.join();
    return events_;
  }
  ~RecordingServer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }

 private:
  static constexpr std::uint8_t kIac = 255, kSb = 250, kSe = 240, kDo = 253, kWill = 251,
                                kWont = 252, kDont = 254;
  static constexpr std::uint8_t kComPort = 44;

  void Send(const Bytes& b) {
    if (client_ < 0) return;
    if (behaviour_.over == Over::Pty)
      (void)!write(client_, b.data(), b.size());
    else
      send(client_, b.data(), b.size(), MSG_NOSIGNAL);
  }
  // What the device itself sends: behind what it has scheduled, in the same
  // burst, where it sends in order.
  void SendData(const Bytes& b) {
    if (behaviour_.inOrder && !later_.empty())
      later_.back().second.insert(later_.back().second.end(), b.begin(), b.end());
    else
      Send(b);
  }
  // Bytes the device sends later, in order with what it sends meanwhile.
  void SendLater(std::chrono::microseconds after, const Bytes& b) {
    auto at = std::chrono::steady_clock::now() + after;
    if (!later_.empty()) at = std::max(at, later_.back().first);
    later_.push_back({at, b});
  }
  void SendDue() {
    const auto now = std::chrono::steady_clock::now();
    while (!later_.empty() && later_.front().first <= now) {
      Send(later_.front().second);
      later_.erase(later_.begin());
    }
  }
  void Answer(std::uint8_t command, const Bytes& value) {
    Bytes out{kIac, kSb, kComPort, static_cast<std::uint8_t>(command + 100)};
    out.insert(out.end(), value.begin(), value.end());
    out.insert(out.end(), {kIac, kSe});
    Send(out);
  }
  void Chatter() {
    if (!behaviour_.chatter) return;
    Send({kIac, 241});                                  // NOP
    Send({kIac, kSb, kComPort, 107, 0x30, kIac, kSe});  // NOTIFY-MODEMSTATE
    Send({kIac, kSb, kComPort, 106, 0x60, kIac, kSe});  // NOTIFY-LINESTATE
  }

  void OnCommand(const Bytes& sub) {
    if (sub.size() < 2 || sub[0] != kComPort) return;
    if (behaviour_.closeAfterNegotiation) {
      close(client_);
      client_ = -1;
      return;
    }
    const std::uint8_t command = sub[1];
    const Bytes value(sub.begin() + 2, sub.end());
    static const char* const kNames[] = {"SIGNATURE",  "SET-BAUDRATE", "SET-DATASIZE",
                                         "SET-PARITY", "SET-STOPSIZE", "SET-CONTROL"};
    std::string event = command < 6 ? kNames[command] : command == 12 ? "PURGE-DATA" : "OTHER";
    if (command == 1 && value.size() == 4) {
      event += " " +
               std::to_string((value[0] << 24) | (value[1] << 16) | (value[2] << 8) | value[3]);
    } else {
      for (std::uint8_t v : value) event += " " + std::to_string(v);
    }
    events_.push_back(event);
    // As ser2net in front of a pseudo-terminal: no answer for DTR and RTS.
    if (command == 5 && !value.empty() && value[0] >= 8 && value[0] <= 12) return;
    if (command == 12) {
      ++purges_;
      if (behaviour_.oddPurge == OddPurge::Late && packets_ == behaviour_.oddAt) {
        ++lateAnswers_;
        events_.back() += " late";
        return;
      }
      lastPurge_ = value;
      if ((purges_ >= behaviour_.unansweredFrom &&
           purges_ < behaviour_.unansweredFrom + behaviour_.unanswered) ||
          (behaviour_.answerFirstPurgeOnly && purges_ > 1)) {
        events_.back() += " unanswered";
        return;
      }
    }
    Answer(command, value);
  }

  void AfterPacket() {
    const Bytes purgeAnswer{kIac, kSb, kComPort, 112, 3, kIac, kSe};
    if (packets_ == behaviour_.dontBinaryAfterPacket)
      Send(behaviour_.dropBothWays ? Bytes{kIac, kDont, 0, kIac, kWont, 0} : Bytes{kIac, kDont, 0});
    if (packets_ == behaviour_.repeatAfter) {
      const std::chrono::microseconds after(behaviour_.repeatUs >= 0 ? behaviour_.repeatUs
                                                                     : behaviour_.repeatMs * 1000);
      if (behaviour_.repeatGapMs == 0) SendLater(after, behaviour_.repeat);
      for (std::size_t i = 0; behaviour_.repeatGapMs > 0 && i < behaviour_.repeat.size(); ++i)
        SendLater(after + std::chrono::milliseconds(behaviour_.repeatGapMs * i),
                  {behaviour_.repeat[i]});
    }
    if (packets_ == behaviour_.streamAfter)
      nextStream_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    if (packets_ == behaviour_.oddAt && behaviour_.oddPurge == OddPurge::Unasked) Send(purgeAnswer);
    if (packets_ == behaviour_.oddAt && behaviour_.oddPurge == OddPurge::Doubled)
      Answer(12, lastPurge_);
    if (packets_ == behaviour_.oddAt + 1)
      for (; lateAnswers_ > 0; --lateAnswers_) Send(purgeAnswer);
  }

  void OnData(std::uint8_t b) {
    if (packetLeft_ > 0) {
      // W high, W low, count, sum, then count data bytes.
      packet_.push_back(b);
      --packetLeft_;
      if (packet_.size() == 4) packetLeft_ = packet_[2];
      if (packetLeft_ == 0) {
        const unsigned word = packet_[0] << 8 | packet_[1];
        const bool refused = ++packets_ == behaviour_.refuse;
        if (!refused)
          for (unsigned k = 0; k + 1 < packet_[2] && 5 + k < packet_.size(); k += 2)
            memory_[word + k / 2] = packet_[4 + k] << 8 | packet_[5 + k];
        packet_.clear();
        events_.push_back(refused ? "packet refused" : "packet");
        Chatter();
        if (refused && behaviour_.refuseAfterMs > 0) {
          SendLater(std::chrono::milliseconds(behaviour_.refuseAfterMs), {0xE7, 0xE6});
        } else if (!behaviour_.chatter) {
          // In one write: a busy machine that held this thread back between
          // two would part the answer by more than the 50 ms it may take.
          SendData({0xE7, static_cast<std::uint8_t>(refused ? 0xE6 : 0xE4)});
        } else {
          SendData({0xE7});
          Chatter();
          SendData({static_cast<std::uint8_t>(refused ? 0xE6 : 0xE4)});
        }
        AfterPacket();
      }
      return;
    }
    if (b == 0xEA) {
      events_.push_back("hello");
      if (helloes_++ < behaviour_.helloSilence) return;
      Chatter();
      Send({0xEB});
    } else if (b == 0xE3) {
      packet_.clear();
      packetLeft_ = 4;
    } else if (b == 0xED) {
      events_.push_back("end");
      if (behaviour_.noEndAnswer) return;
      Chatter();
      if (behaviour_.endAnswerInCommand)
        Send(Bytes{kIac, kDo, 0xE4});
      else
        SendData({0xE4});
    }
  }

  void Run() {
    const bool telnet = behaviour_.over == Over::Rfc2217;
    if (behaviour_.over != Over::Pty) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return;
      client_ = accept(listener_, nullptr, nullptr);
    }
    if (telnet) {
      // ser2net's first words, a notification among them.
      Send({kIac, kWill, 3, kIac, kDo, 3, kIac, kDo, 0, kIac, kWill, 0, kIac, kDo, kComPort});
      Send({kIac, kSb, kComPort, 107, 0, kIac, kSe});
    }
    enum { Data, Iac, Verb, Sub, SubIac } in = Data;
    Bytes sub;
    std::uint8_t verb = 0;
    bool heard = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (client_ >= 0 && std::chrono::steady_clock::now() < giveUp) {
      auto wake = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      if (!later_.empty()) wake = std::min(wake, later_.front().first);
      if (nextStream_) wake = std::min(wake, *nextStream_);
      const auto wait = std::max(std::chrono::nanoseconds(0),
                                 wake - std::chrono::steady_clock::now());
      const timespec ts{static_cast<time_t>(wait.count() / 1000000000),
                        static_cast<long>(wait.count() % 1000000000)};
      pollfd c{client_, POLLIN, 0};
      const int r = ppoll(&c, 1, &ts, nullptr);
      SendDue();
      if (nextStream_ && std::chrono::steady_clock::now() >= *nextStream_) {
        const auto now = std::chrono::steady_clock::now();
        if (lastStreamed_)
          worstStreamGap_ = std::max(
              worstStreamGap_,
              std::chrono::duration_cast<std::chrono::milliseconds>(now - *lastStreamed_));
        lastStreamed_ = now;
        Send({0xE4});
        nextStream_ = now + std::chrono::milliseconds(10);
      }
      if (r == 0) continue;
      if (r < 0) break;
      std::uint8_t buf[4096];
      const ssize_t n = (c.revents & POLLIN) ? read(client_, buf, sizeof buf) : -1;
      if (n <= 0) {
        // A pseudo-terminal hangs up until the loader has opened it, and
        // again once it has closed it.
        if (behaviour_.over == Over::Pty && !heard) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        break;
      }
      heard = true;
      for (ssize_t i = 0; i < n && client_ >= 0; ++i) {
        const std::uint8_t b = buf[i];
        if (!telnet) {
          OnData(b);
          continue;
        }
        switch (in) {
          case Data:
            if (b == kIac)
              in = Iac;
            else
              OnData(b);
            break;
          case Iac:
            in = b == kIac  ? (OnData(b), Data)
                 : b == kSb ? (sub.clear(), Sub)
                 : b >= 251 ? (verb = b, Verb)
                            : Data;
            break;
          case Verb:
            // The client asking for BINARY again after it was stopped.
            if (b == 0 && behaviour_.dontBinaryAfterPacket > 0 &&
                packets_ >= behaviour_.dontBinaryAfterPacket) {
              if (verb == kWill) Send({kIac, behaviour_.binaryAgain ? kDo : kDont, 0});
              if (verb == kDo) Send({kIac, behaviour_.binaryAgain ? kWill : kWont, 0});
            }
            in = Data;
            break;
          case Sub:
            if (b == kIac)
              in = SubIac;
            else
              sub.push_back(b);
            break;
          case SubIac:
            if (b == kSe) {
              OnCommand(sub);
              in = Data;
            } else {
              sub.push_back(b);
              in = Sub;
            }
            break;
        }
      }
    }
    if (client_ >= 0) close(client_);
    client_ = -1;
  }

  Behaviour behaviour_;
  int purges_ = 0, helloes_ = 0, packets_ = 0, lateAnswers_ = 0;
  Bytes lastPurge_{3};
  std::vector<std::pair<std::chrono::steady_clock::time_point, Bytes>> later_;
  std::optional<std::chrono::steady_clock::time_point> nextStream_, lastStreamed_;
  std::chrono::milliseconds worstStreamGap_{0};
  std::string pty_;
  std::map<unsigned, unsigned> memory_;
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> events_;
  Bytes packet_;
  int packetLeft_ = 0;
};

std::vector<std::string> Before(const std::vector<std::string>& events, const std::string& mark) {
  return {events.begin(), std::find(events.begin(), events.end(), mark)};
}

TEST(RecordingServer, TheLinesAndPurgesArriveInTheOrderOfAWrite) {
  RecordingServer server;
  ASSERT_TRUE(server.Start({}));
  Child cli = Child::Start({kCli, "--port", server.Name()});
  ASSERT_TRUE(cli.Wait(60000)) << cli.outText << cli.errText;
  EXPECT_EQ(cli.status, 0) << cli.outText << cli.errText;
  const std::vector<std::string>& events = server.Events();
  // The open: line settings, no flow control, both lines dropped, a purge;
  // then the reset pulse with DTR raised, and the purge of the first hello.
  EXPECT_EQ(Before(events, "hello"),
            (std::vector<std::string>{"SET-BAUDRATE 19200", "SET-DATASIZE 8", "SET-PARITY 1",
                                      "SET-STOPSIZE 1", "SET-CONTROL 1", "SET-CONTROL 9",
                                      "SET-CONTROL 12", "PURGE-DATA 3", "SET-CONTROL 8",
                                      "SET-CONTROL 11", "SET-CONTROL 12", "PURGE-DATA 3"}));
  // The first packet after a purge of both ways; every later one, and the
  // end, after a purge of the way out alone: what comes back is read, never
  // cleared.
  const auto first = std::find(events.begin(), events.end(), "packet");
  ASSERT_NE(first, events.end());
  EXPECT_EQ(std::count(events.begin(), events.end(), "packet"), 1024);
  EXPECT_EQ(*(first - 1), "PURGE-DATA 3");
  EXPECT_EQ(*(first + 1), "PURGE-DATA 2");
  EXPECT_EQ(std::count(events.begin(), events.end(), "PURGE-DATA 2"), 1024);
  // After the end's answer: DTR dropped, the restart pulse on RTS, DTR
  // dropped once more.
  const auto end = std::find(events.begin(), events.end(), "end");
  ASSERT_NE(end, events.end());
  EXPECT_EQ(*(end - 1), "PURGE-DATA 2");
  EXPECT_EQ(std::vector<std::string>(end + 1, events.end()),
            (std::vector<std::string>{"SET-CONTROL 9", "SET-CONTROL 11", "SET-CONTROL 12",
                                      "SET-CONTROL 9"}));
}

TEST(RecordingServer, NotificationsAndNopsBetweenAnswerBytesAreNoAnswer) {
  {
    RecordingServer server;
    ASSERT_TRUE(server.Start({.chatter = true}));
    Child cli = Child::Start({kCli, "--port", server.Name()});
    ASSERT_TRUE(cli.Wait(60000)) << cli.outText << cli.errText;
    EXPECT_EQ(cli.status, 0) << cli.outText << cli.errText;
    EXPECT_NE(cli.outText.find(kAllOk), std::string::npos);
  }
  {
    // The end's answer byte inside a Telnet command is no answer at all.
    RecordingServer server;
    ASSERT_TRUE(server.Start({.chatter = true, .endAnswerInCommand = true}));
    Child cli = Child::Start({kCli, "--port", server.Name()});
    ASSERT_TRUE(cli.Wait(60000)) << cli.outText << cli.errText;
    EXPECT_EQ(cli.status, 5) << cli.outText << cli.errText;
    EXPECT_EQ(cli.outText.find(kAllOk), std::string::npos);
    EXPECT_NE(cli.errText.find("Timeout of communication !"), std::string::npos);
  }
}

// The built-in image's words, as a device keeps them (the configuration
// words are never sent).
std::map<unsigned, unsigned> ImageWords(const std::string& path = kImage) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  std::map<unsigned, unsigned> words;
  unsigned base = 0;
  for (const hex::Record& r : hex::ReadRecords(text.str()).records) {
    if (r.type == hex::kExtendedLinearAddress) base = (r.data.at(0) << 24) | (r.data.at(1) << 16);
    if (r.type != hex::kData) continue;
    for (std::size_t k = 0; k + 1 < r.data.size(); k += 2) {
      const unsigned word = (base + r.address + k) / 2;
      if (word < 0x2000 || word >= 0x2100) words[word] = r.data[k] | r.data[k + 1] << 8;
    }
  }
  return words;
}

// Servers that leave purges unanswered: once, while the device is still
// off; once in the middle of the transfer; every one after the first. The
// answers after them are answers all the same.
TEST(RecordingServer, PurgesLeftUnansweredLoseNoAnswer) {
  const std::map<unsigned, unsigned> image = ImageWords();
  ASSERT_EQ(image.size(), 8192u);
  const struct {
    const char* what;
    RecordingServer::Behaviour behaviour;
  } cases[] = {
      {"one in the wait", {.helloSilence = 5, .unansweredFrom = 6, .unanswered = 1}},
      {"one mid-transfer", {.unansweredFrom = 501, .unanswered = 1}},
      {"two in a row mid-transfer", {.unansweredFrom = 601, .unanswered = 2}},
      {"all but the first", {.helloSilence = 3, .answerFirstPurgeOnly = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingServer server;
    ASSERT_TRUE(server.Start(c.behaviour));
    Child cli = Child::Start({kCli, "--port", server.Name(), "--wait-timeout", "20"});
    ASSERT_TRUE(cli.Wait(60000)) << cli.outText << cli.errText;
    EXPECT_EQ(cli.status, 0) << cli.outText << cli.errText;
    EXPECT_NE(cli.outText.find(kAllOk), std::string::npos);
    const auto& events = server.Events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
      return e.find("unanswered") != std::string::npos;
    })) << "no purge was left unanswered";
    EXPECT_TRUE(server.Memory() == image) << "the memory differs from the image";
  }
}

TEST(RecordingServer, AServerThatClosesAfterTheNegotiationIsSaidSo) {
  RecordingServer server;
  ASSERT_TRUE(server.Start({.closeAfterNegotiation = true}));
  Child cli = Child::Start({kCli, "--port", server.Name()});
  ASSERT_TRUE(cli.Wait(20000)) << cli.outText << cli.errText;
  EXPECT_EQ(cli.status, 3) << cli.outText << cli.errText;
  EXPECT_NE(cli.errText.find("the server closed the connection"), std::string::npos) << cli.errText;
  EXPECT_EQ(cli.errText.find("refused the line settings"), std::string::npos) << cli.errText;
}

// A server that stops BINARY mid-transfer: the Write goes on only where it
// takes it up again when asked.
TEST(RecordingServer, BinaryStoppedMidTransferIsDeviceGoneUnlessTakenUpAgain) {
  const struct {
    const char* what;
    bool again, bothWays;
  } cases[] = {{"refused", false, false},
               {"taken up again", true, false},
               {"stopped both ways, taken up again both ways", true, true}};
  for (const auto& c : cases) {
    const bool again = c.again;
    SCOPED_TRACE(c.what);
    RecordingServer server;
    ASSERT_TRUE(server.Start(
        {.dontBinaryAfterPacket = 100, .binaryAgain = again, .dropBothWays = c.bothWays}));
    Child cli = Child::Start({kCli, "--port", server.Name()});
    ASSERT_TRUE(cli.Wait(60000)) << cli.outText << cli.errText;
    if (again) {
      EXPECT_EQ(cli.status, 0) << cli.outText << cli.errText;
      EXPECT_TRUE(server.Memory() == ImageWords());
    } else {
      EXPECT_EQ(cli.status, 7) << cli.outText << cli.errText;
      EXPECT_NE(cli.errText.find("the server stopped binary transmission (DONT BINARY)"),
                std::string::npos)
          << cli.errText;
      EXPECT_EQ(cli.outText.find(kAllOk), std::string::npos);
    }
  }
}

// A few records of program memory: enough for every exchange of a Write,
// short enough for a long round trip.
std::string SmallImage(const std::string& name, int records) {
  std::string text = ":020000040000FA\n";
  for (int r = 0; r < records; ++r) {
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 16; ++i) data.push_back(static_cast<std::uint8_t>(i % 2 ? r : 0x10 + i));
    hex::AppendRecord(text, 0x00, static_cast<std::uint16_t>(r * 16), data, "\n");
  }
  const std::string path = TestPath(name);
  std::ofstream(path) << text << ":00000001FF\n";
  return path;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Round trips of a tunnel or a far site, through a relay that delays every
// byte, with the device off for the first hellos. Each round trip runs at
// once beside the others, on a small image (the whole image's figures are
// the benchmark's).
enum class Far { FakeServer, Ser2netRfc2217, Ser2netSocket };
class AcrossADistance : public ::testing::TestWithParam<Far> {};

TEST_P(AcrossADistance, AWriteWorksAtEveryRoundTripUpToASecond) {
  const int kRoundTrips[] = {0, 120, 400, 1000};
  const std::string image = SmallImage("veltra-distance.hex", 4);
  const Far far = GetParam();
  struct Run {
    std::unique_ptr<RecordingServer> fake;
    Device dev;
    DelayRelay relay;
    Child cli;
    std::chrono::steady_clock::time_point start;
  };
  std::vector<std::unique_ptr<Run>> runs;
  Ser2net server;
  std::vector<std::pair<Scheme, std::string>> lines;
  for (int i = 0; i < 4; ++i) {
    auto run = std::make_unique<Run>();
    if (far == Far::FakeServer) {
      run->fake = std::make_unique<RecordingServer>();
      ASSERT_TRUE(run->fake->Start({.helloSilence = 2}));
    } else {
      run->dev = StartDevice({"--compare", image, "--off-ms", "300", "--timeout-s", "60"});
      ASSERT_FALSE(run->dev.pty.empty()) << run->dev.sim.errText;
      lines.push_back({far == Far::Ser2netSocket ? Scheme::Socket : Scheme::Rfc2217, run->dev.pty});
    }
    runs.push_back(std::move(run));
  }
  if (far != Far::FakeServer) {
    ASSERT_TRUE(server.Start(lines, false)) << server.Log();
  }
  const std::string scheme = far == Far::Ser2netSocket ? "socket" : "rfc2217";
  for (int i = 0; i < 4; ++i) {
    Run& run = *runs[i];
    const int target = far == Far::FakeServer ? run.fake->Port() : server.Port(i);
    ASSERT_TRUE(run.relay.Start(target, kRoundTrips[i]));
    run.start = std::chrono::steady_clock::now();
    run.cli = Child::Start({kCli, "--port", run.relay.Name(scheme), "--image", image});
  }
  for (int i = 0; i < 4; ++i) {
    Run& run = *runs[i];
    SCOPED_TRACE("round trip " + std::to_string(kRoundTrips[i]) + " ms");
    ASSERT_TRUE(run.cli.Wait(60000)) << run.cli.outText << run.cli.errText;
    const double took = Seconds(run.start);
    std::printf("round trip %4d ms: exit %d, %.1f s\n", kRoundTrips[i], run.cli.status, took);
    EXPECT_EQ(run.cli.status, 0) << run.cli.outText << run.cli.errText;
    EXPECT_NE(run.cli.outText.find(kAllOk), std::string::npos);
    if (far == Far::FakeServer) {
      const auto& events = run.fake->Events();
      EXPECT_GT(std::count(events.begin(), events.end(), "hello"), 2) << "no hello wait";
      EXPECT_TRUE(run.fake->Memory() == ImageWords(image)) << "the memory differs from the image";
    } else {
      ASSERT_TRUE(run.dev.sim.Wait(10000));
      EXPECT_EQ(run.dev.sim.status, 0) << "the memory differs: " << run.dev.sim.errText;
    }
  }
  std::remove(image.c_str());
}

INSTANTIATE_TEST_SUITE_P(Servers, AcrossADistance,
                         ::testing::Values(Far::FakeServer, Far::Ser2netRfc2217,
                                           Far::Ser2netSocket),
                         [](const auto& info) {
                           return info.param == Far::FakeServer       ? "FakeServer"
                                  : info.param == Far::Ser2netRfc2217 ? "Ser2netRfc2217"
                                                                      : "Ser2netSocket";
                         });

// A server that sends in order but slowly, a byte every 15 ms: each purge's
// answer takes longer than a hello's pass, as at a long round trip.
TEST(RecordingServer, AServerThatDribblesItsBytesLosesNoAnswer) {
  const std::string image = SmallImage("veltra-dribble.hex", 4);
  // 15 ms between bytes leaves 35 ms of the 50 allowed inside an answer: a
  // busy machine that holds the relay back longer parts an answer's two
  // bytes. That run is said and made again; it proves nothing either way.
  const std::string parted = "the device answered E7, then nothing within 50 ms";
  for (int attempt = 1;; ++attempt) {
    RecordingServer server;
    ASSERT_TRUE(server.Start({.helloSilence = 2}));
    DelayRelay relay;
    ASSERT_TRUE(relay.Start(server.Port(), 0, 15));
    Child cli = Child::Start({kCli, "--port", relay.Name("rfc2217"), "--image", image});
    ASSERT_TRUE(cli.Wait(60000)) << cli.outText << cli.errText;
    if (cli.status == 6 && cli.errText.find(parted) != std::string::npos && attempt < 3) {
      std::printf("run %d: the relay was held back past 50 ms inside an answer: again\n", attempt);
      continue;
    }
    EXPECT_EQ(cli.status, 0) << cli.outText << cli.errText;
    EXPECT_NE(cli.outText.find(kAllOk), std::string::npos);
    EXPECT_TRUE(server.Memory() == ImageWords(image)) << "the memory differs from the image";
    break;
  }
  std::remove(image.c_str());
}

// A server that answers purges oddly, and a device that sends packet 2's
// answer once more 30 ms late and refuses packet 3: the stale answer may be
// read in the refusal's place, but the refusal is never purged as stale.
TEST(RecordingServer, OddPurgeAnswersAroundARefusalEndAsAWrongAnswer) {
  using Odd = RecordingServer::OddPurge;
  const std::string image = SmallImage("veltra-odd-purges.hex", 6);
  const struct {
    const char* what;
    Odd odd;
    int roundTripMs;
  } cases[] = {
      {"unasked", Odd::Unasked, 120}, {"doubled", Odd::Doubled, 120}, {"late", Odd::Late, 0}};
  std::vector<std::unique_ptr<RecordingServer>> servers;
  std::vector<std::unique_ptr<DelayRelay>> relays;
  std::vector<Child> clis;
  for (const auto& c : cases) {
    servers.push_back(std::make_unique<RecordingServer>());
    ASSERT_TRUE(servers.back()->Start(
        {.refuse = 3, .repeatAfter = 2, .repeat = {0xE7, 0xE4}, .oddPurge = c.odd, .oddAt = 2}));
    relays.push_back(std::make_unique<DelayRelay>());
    ASSERT_TRUE(relays.back()->Start(servers.back()->Port(), c.roundTripMs));
    clis.push_back(
        Child::Start({kCli, "--port", relays.back()->Name("rfc2217"), "--image", image}));
  }
  for (std::size_t i = 0; i < clis.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Child& cli = clis[i];
    ASSERT_TRUE(cli.Wait(30000)) << cli.outText << cli.errText;
    EXPECT_EQ(cli.status, 6) << cli.outText << cli.errText;
    EXPECT_EQ(cli.outText.find(kAllOk), std::string::npos);
    EXPECT_NE(cli.errText.find("wrong answer E7 E6"), std::string::npos) << cli.errText;
    const auto& events = servers[i]->Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "packet refused"), 1);
  }
  std::remove(image.c_str());
}

// Hostile devices whose refusal lands where a purge would clear it: behind
// a doubled answer, behind thousands of stale bytes, late at a distance, in
// the instant the quiet wait before the end command ends, or in a line that
// never goes quiet. None of them may end "All OK": every byte that comes back
// is read and judged, and no end command goes into a line that keeps sending.
TEST(RecordingServer, NoRefusalIsClearedUnjudged) {
  using Over = RecordingServer::Over;
  constexpr int kRecords = 6;
  const std::string image = SmallImage("veltra-unjudged.hex", kRecords);
  Bytes stale;
  for (int i = 0; i < 1500; ++i) stale.insert(stale.end(), {0xE7, 0xE4});
  struct Case {
    std::string what;
    Over over;
    int roundTripMs;
    RecordingServer::Behaviour b;
    const char* says;  // "" where more than one true account may be given
  };
  // Packet 2 answered once more 25 ms later; packet 3 refused behind it.
  const auto doubled = [](Over over) {
    return RecordingServer::Behaviour{.over = over,
                                      .refuse = 3,
                                      .repeatAfter = 2,
                                      .repeatMs = 25,
                                      .repeat = {0xE7, 0xE4},
                                      .inOrder = true};
  };
  std::vector<Case> cases;
  for (Over over : {Over::Pty, Over::Rfc2217, Over::Socket})
    cases.push_back(
        {"doubled answer, then a refusal", over, 0, doubled(over), "wrong answer E7 E6"});
  auto odd = doubled(Over::Rfc2217);
  odd.oddPurge = RecordingServer::OddPurge::Doubled;
  odd.oddAt = 2;
  cases.push_back({"doubled answer and purge answer, then a refusal", Over::Rfc2217, 120, odd,
                   "wrong answer E7 E6"});
  for (int roundTrip : {120, 500}) {
    auto late = doubled(Over::Rfc2217);
    late.refuseAfterMs = 80;  // 50 ms behind the stale answer
    cases.push_back(
        {"a late refusal at a distance", Over::Rfc2217, roundTrip, late, "wrong answer E7 E6"});
  }
  for (Over over : {Over::Pty, Over::Rfc2217, Over::Socket})
    for (int roundTrip : {0, 120}) {
      if (over == Over::Pty && roundTrip) continue;
      auto burst = doubled(over);
      burst.repeat = stale;
      cases.push_back(
          {"a refusal behind 3,000 stale bytes", over, roundTrip, burst, "wrong answer E7 E6"});
    }
  auto spread = doubled(Over::Pty);
  spread.repeat = stale;
  spread.repeatGapMs = 1;
  cases.push_back({"3,000 stale bytes 1 ms apart, then a refusal", Over::Pty, 0, spread, ""});
  // The last packet's refusal sent 99.8 to 100.8 ms after its good answer:
  // around the end of the quiet wait, in steps of 50 us.
  for (int us = 99800; us <= 100800; us += 50)
    cases.push_back({"a refusal " + std::to_string(us) + " us after the last answer",
                     Over::Pty,
                     0,
                     {.over = Over::Pty,
                      .repeatAfter = kRecords,
                      .repeat = {0xE7, 0xE6},
                      .repeatUs = us,
                      .inOrder = true},
                     ""});

  std::vector<std::unique_ptr<RecordingServer>> devices;
  std::vector<std::unique_ptr<DelayRelay>> relays;
  std::vector<Child> clis;
  for (const Case& c : cases) {
    devices.push_back(std::make_unique<RecordingServer>());
    ASSERT_TRUE(devices.back()->Start(c.b)) << c.what;
    std::string port = devices.back()->Name();
    if (c.roundTripMs > 0) {
      relays.push_back(std::make_unique<DelayRelay>());
      ASSERT_TRUE(relays.back()->Start(devices.back()->Port(), c.roundTripMs));
      port = relays.back()->Name(c.over == Over::Socket ? "socket" : "rfc2217");
    }
    clis.push_back(Child::Start({kCli, "--port", port, "--image", image}));
  }
  for (std::size_t i = 0; i < clis.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(
        c.what +
        (c.roundTripMs ? ", " + std::to_string(c.roundTripMs) + " ms round trip" : std::string()) +
        (c.over == Over::Pty      ? " (pty)"
         : c.over == Over::Socket ? " (socket://)"
                                  : " (rfc2217://)"));
    Child& cli = clis[i];
    ASSERT_TRUE(cli.Wait(60000)) << cli.outText << cli.errText;
    EXPECT_EQ(cli.status, 6) << cli.outText << cli.errText;  // a wrong answer
    EXPECT_EQ(cli.outText.find(kAllOk), std::string::npos) << cli.outText;
    // Through the delaying relay a busy machine may part an answer's two
    // bytes by more than 50 ms and end the Write sooner, as a wrong answer
    // too: the refusal is then not the first thing said, and need not be.
    if (c.roundTripMs == 0) {
      EXPECT_NE(cli.errText.find(c.says), std::string::npos) << cli.errText;
    }
  }
  std::remove(image.c_str());
}

// After its last answer the device sends E4 every 10 ms and never answers
// the end command: no end command goes out into it, and the Write says why.
// A run in which the device's own thread paused long enough to make the
// line quiet proves nothing either way: it is said, and run again.
TEST(RecordingServer, NoEndCommandGoesIntoALineThatNeverGoesQuiet) {
  using Over = RecordingServer::Over;
  constexpr int kRecords = 6;
  const std::string image = SmallImage("veltra-never-quiet.hex", kRecords);
  constexpr auto kPauseAllowed = std::chrono::milliseconds(50);
  for (Over over : {Over::Pty, Over::Rfc2217}) {
    SCOPED_TRACE(over == Over::Pty ? "pty" : "rfc2217://");
    bool judged = false;
    for (int attempt = 1; attempt <= 3 && !judged; ++attempt) {
      RecordingServer device;
      ASSERT_TRUE(device.Start({.over = over, .streamAfter = kRecords, .noEndAnswer = true}));
      Child cli = Child::Start({kCli, "--port", device.Name(), "--image", image});
      ASSERT_TRUE(cli.Wait(60000)) << cli.outText << cli.errText;
      const auto paused = device.WorstStreamGap();
      if (paused > kPauseAllowed) {
        std::printf(
            "the device paused %lld ms (more than %lld ms allowed): run %d proves "
            "nothing, again\n",
            static_cast<long long>(paused.count()), static_cast<long long>(kPauseAllowed.count()),
            attempt);
        continue;
      }
      judged = true;
      EXPECT_EQ(cli.status, 6) << cli.outText << cli.errText;  // a wrong answer
      EXPECT_EQ(cli.outText.find(kAllOk), std::string::npos) << cli.outText;
      EXPECT_NE(cli.errText.find("the line never went quiet after line 7"), std::string::npos)
          << cli.errText;
      const auto& events = device.Events();
      EXPECT_EQ(std::count(events.begin(), events.end(), "end"), 0) << "an end went out";
    }
    if (!judged)
      GTEST_SKIP() << "the device paused too long in every run: the machine is too busy for "
                      "this test to tell anything";
  }
  std::remove(image.c_str());
}

// A device that sends its last answer's E4 again 30 ms late: on its
// pseudo-terminal, through ser2net, and as the far end itself of either
// kind of network port. The late byte is never the end command's answer.
TEST(RecordingServer, ALateByteBeforeTheEndCommandIsNotItsAnswer) {
  using Over = RecordingServer::Over;
  const std::string image = SmallImage("veltra-late-end.hex", 3);
  const struct {
    const char* what;
    Over over;
    bool ser2net;
    Bytes repeat;
    bool endAnswered;
    int status;
    const char* says;
  } cases[] = {
      {"pty, end unanswered", Over::Pty, false, {0xE4}, false, 5, "Timeout of communication !"},
      {"pty, end answered", Over::Pty, false, {0xE4}, true, 0, "End of writing. All OK !"},
      {"pty, a late refusal",
       Over::Pty,
       false,
       {0xE7, 0xE6},
       true,
       6,
       "wrong answer E7 E6 after the answer at line 4"},
      // A refusal behind more stale bytes than the result keeps is judged
      // all the same.
      {"pty, a refusal behind ten stale answers",
       Over::Pty,
       false,
       {0xE7, 0xE4, 0xE7, 0xE4, 0xE7, 0xE4, 0xE7, 0xE4, 0xE7, 0xE4, 0xE7,
        0xE4, 0xE7, 0xE4, 0xE7, 0xE4, 0xE7, 0xE4, 0xE7, 0xE4, 0xE7, 0xE6},
       true,
       6,
       "wrong answer E7 E6 after the answer at line 4"},
      {"ser2net", Over::Pty, true, {0xE4}, false, 5, "Timeout of communication !"},
      {"socket://", Over::Socket, false, {0xE4}, false, 5, "Timeout of communication !"},
      {"rfc2217://", Over::Rfc2217, false, {0xE4}, false, 5, "Timeout of communication !"},
  };
  std::vector<std::unique_ptr<RecordingServer>> devices;
  Ser2net server;
  std::vector<Child> clis;
  for (const auto& c : cases) {
    devices.push_back(std::make_unique<RecordingServer>());
    ASSERT_TRUE(devices.back()->Start(
        {.over = c.over, .repeatAfter = 3, .repeat = c.repeat, .noEndAnswer = !c.endAnswered}));
    std::string port = devices.back()->Name();
    if (c.ser2net) {
      ASSERT_TRUE(server.Start({{Scheme::Rfc2217, port}}, false)) << server.Log();
      port = server.Name(0);
    }
    clis.push_back(Child::Start({kCli, "--port", port, "--image", image}));
  }
  for (std::size_t i = 0; i < clis.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Child& cli = clis[i];
    ASSERT_TRUE(cli.Wait(30000)) << cli.outText << cli.errText;
    EXPECT_EQ(cli.status, cases[i].status) << cli.outText << cli.errText;
    EXPECT_NE((cli.outText + cli.errText).find(cases[i].says), std::string::npos)
        << cli.outText << cli.errText;
    if (cases[i].status != 0) {
      EXPECT_EQ(cli.outText.find(kAllOk), std::string::npos);
    }
    const auto& events = devices[i]->Events();
    // A refusal is the Write's end: the end command no longer goes out.
    EXPECT_EQ(std::count(events.begin(), events.end(), "end"), cases[i].status == 6 ? 0 : 1);
  }
  std::remove(image.c_str());
}

}  // namespace
}  // namespace veltra::testing
