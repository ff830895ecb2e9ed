// SPDX-License-Identifier: MIT
// The command line writing through ser2net, the serial-to-network server
// users run, in front of the simulated device's pseudo-terminal: ser2net is
// started on 127.0.0.1 with a configuration written here, on a free port.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "hex/intel_hex.h"
#include "tests/cli_paths.h"
#include "tests/process.h"

namespace veltra::testing {
namespace {

const std::string kSer2net = VELTRA_SER2NET;

// A TCP port on 127.0.0.1 that no one listens on now.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(s);
    return -1;
  }
  close(s);
  return ntohs(a.sin_port);
}

// Whether the kernel shows a socket listening on 127.0.0.1:port. Asked of
// /proc rather than by connecting, which would make ser2net open the device.
bool Listening(int port) {
  std::ifstream in("/proc/net/tcp");
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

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

enum class Scheme { Rfc2217, Socket };

const char* SchemeText(Scheme s) { return s == Scheme::Rfc2217 ? "rfc2217" : "socket"; }
void PrintTo(Scheme s, std::ostream* os) { *os << SchemeText(s); }

// One ser2net with one accepter per device given, each on a free port.
class Ser2net {
 public:
  bool Start(const std::vector<std::pair<Scheme, std::string>>& lines) {
    const std::string dir = ::testing::TempDir();
    config_ = dir + "veltra-ser2net-" + std::to_string(getpid()) + ".yaml";
    std::ofstream cfg(config_);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const int port = FreePort();
      if (port < 0) return false;
      ports_.push_back(port);
      names_.push_back(std::string(SchemeText(lines[i].first)) +
                       "://127.0.0.1:" + std::to_string(port));
      cfg << "connection: &line" << i << "\n"
          << "  accepter: " << (lines[i].first == Scheme::Rfc2217 ? "telnet(rfc2217),tcp" : "tcp")
          << ",127.0.0.1," << port << "\n"
          << "  connector: serialdev," << lines[i].second << ",19200n81,local\n";
    }
    cfg.close();
    // -n: stay in the foreground; -u: no UUCP lock files (none are needed
    // for a pseudo-terminal, and /var/lock may not be ours).
    child_ = Child::Start({kSer2net, "-n", "-u", "-c", config_, "-P", config_ + ".pid"});
    for (int i = 0; i < 100; ++i) {
      bool all = true;
      for (int p : ports_) all = all && Listening(p);
      if (all) return true;
      child_.ReadUntil("\x01never", 50);
    }
    return false;
  }
  const std::string& Name(std::size_t i) const { return names_.at(i); }
  int Port(std::size_t i) const { return ports_.at(i); }
  std::string Log() { return child_.outText + child_.errText; }
  void Kill() { child_.Signal(SIGKILL); }
  ~Ser2net() {
    child_.Signal(SIGTERM);
    child_.Wait(5000);
    std::remove(config_.c_str());
    std::remove((config_ + ".pid").c_str());
  }

 private:
  Child child_;
  std::string config_;
  std::vector<int> ports_;
  std::vector<std::string> names_;
};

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
  const std::string image = ::testing::TempDir() + "veltra-iacs.hex";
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

}  // namespace
}  // namespace veltra::testing
