// SPDX-License-Identifier: MIT
// The network backend through a fake socket table: the resolver and the
// connect are scripted, and the "server" is the far end of a socket pair
// that the test reads and writes itself. No network is used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diagnosis/port_diagnosis.h"
#include "serial/com.h"
#include "serial/net/net_name.h"
#include "serial/net/net_port.h"

namespace veltra {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A span in whole milliseconds, for what a check against the clock saw.
long long Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
using namespace telnet;

// What the fake table does; one test at a time uses it.
struct Script {
  bool resolves = true;
  std::vector<ConnectResult> connects;  // one per address, in order
  int serverEnd = -1;                   // the test's end of the pair
  int clientEnd = -1;                   // made by Listen, not yet connected
  int connectCalls = 0;
  int closes = 0;
} g;

bool FakeResolve(const std::string&, const std::string&, std::vector<SocketAddress>& out,
                 std::string& error) {
  if (!g.resolves) {
    error = "Name or service not known";
    return false;
  }
  out.assign(g.connects.size(), SocketAddress{{}, "192.0.2.1"});
  return true;
}

ConnectResult FakeConnect(const SocketAddress&, int, SocketHandle& out, std::string& error) {
  const ConnectResult r = g.connects.at(static_cast<std::size_t>(g.connectCalls++));
  if (r != ConnectResult::Connected) {
    error = "scripted";
    return r;
  }
  if (g.clientEnd < 0) {
    error = "the test did not listen";
    return ConnectResult::Failed;
  }
  out = g.clientEnd;
  g.clientEnd = -1;
  return r;
}

// Makes the connection the next connect takes, so that a server thread
// started before the client has its end from the start.
void Listen() {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  g.clientEnd = pair[0];
  g.serverEnd = pair[1];
}

long FakeSend(SocketHandle s, const std::uint8_t* data, std::size_t count, bool& wouldBlock) {
  const ssize_t n = send(static_cast<int>(s), data, count, MSG_NOSIGNAL);
  wouldBlock = n < 0 && errno == EAGAIN;
  return static_cast<long>(n);
}

long FakeReceive(SocketHandle s, std::uint8_t* buffer, std::size_t count, bool& wouldBlock) {
  const ssize_t n = recv(static_cast<int>(s), buffer, count, 0);
  wouldBlock = n < 0 && errno == EAGAIN;
  return static_cast<long>(n);
}

int FakeWait(SocketHandle s, bool write, int timeoutMs) {
  pollfd p{static_cast<int>(s), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  const int r = poll(&p, 1, timeoutMs);
  return r < 0 ? -1 : r == 0 ? 0 : 1;
}

void FakeClose(SocketHandle s) {
  ++g.closes;
  close(static_cast<int>(s));
}

const SocketApi kFake{FakeResolve, FakeConnect, FakeSend, FakeReceive, FakeWait, FakeClose};

// The server's side of the pair.
void Serve(const Bytes& bytes) {
  // A client that has gone is a failure to report, not a SIGPIPE.
  ASSERT_EQ(send(g.serverEnd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Everything the client has sent so far (waiting briefly for it).
Bytes Received(int waitMs = 50) {
  Bytes out;
  pollfd p{g.serverEnd, POLLIN, 0};
  while (poll(&p, 1, waitMs) > 0) {
    std::uint8_t b[4096];
    const ssize_t n = read(g.serverEnd, b, sizeof b);
    if (n <= 0) break;
    out.insert(out.end(), b, b + n);
  }
  return out;
}

// What the client sends next, however late it starts on a loaded machine:
// up to 5 s for its first bytes, then until it has been quiet for `quietMs`.
Bytes AwaitRequest(int quietMs) {
  pollfd p{g.serverEnd, POLLIN, 0};
  if (poll(&p, 1, 5000) <= 0) return {};
  return Received(quietMs);
}

Bytes Command(std::uint8_t code, Bytes value) {
  Bytes out{kIac, kSb, kComPort, code};
  out.insert(out.end(), value.begin(), value.end());
  out.push_back(kIac);
  out.push_back(kSe);
  return out;
}

// What ser2net says first on a connection (measured): its own offers and
// its acceptance of ours.
const Bytes kServerHello = {kIac, kWill, kSuppressGoAhead,
                            kIac, kDo,   kSuppressGoAhead,
                            kIac, kWill, kEcho,
                            kIac, kDont, kEcho,
                            kIac, kDo,   kBinary,
                            kIac, kWill, kBinary,
                            kIac, kDo,   kComPort};

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

std::size_t Find(const Bytes& haystack, const Bytes& needle) {
  return static_cast<std::size_t>(
      std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) -
      haystack.begin());
}

class NetPortTest : public ::testing::Test {
 protected:
  void SetUp() override { g = Script{}; }
  void TearDown() override {
    if (g.serverEnd >= 0) close(g.serverEnd);
    if (g.clientEnd >= 0) close(g.clientEnd);
  }

  // An RFC 2217 port past its negotiation, the client's first words read.
  std::unique_ptr<SerialPort> OpenRfc2217() {
    g.connects = {ConnectResult::Connected};
    Listen();
    NetPortOpener opener(kFake);
    std::thread server([] {
      AwaitRequest(200);
      Serve(kServerHello);
    });
    auto port = opener.Open("rfc2217://device-host:2000");
    server.join();
    Received();
    return port;
  }
};

TEST(NetName, TakesHostsOfEveryKindAndRefusesWhatIsNoEndpoint) {
  struct Case {
    const char* name;
    bool ok;
    NetScheme scheme;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"rfc2217://127.0.0.1:2000", true, NetScheme::Rfc2217, "127.0.0.1", "2000"},
      {"socket://lab-pi.local:4001", true, NetScheme::RawSocket, "lab-pi.local", "4001"},
      {"rfc2217://[::1]:7000", true, NetScheme::Rfc2217, "::1", "7000"},
      {"RFC2217://[fe80::1%eth0]:1", true, NetScheme::Rfc2217, "fe80::1%eth0", "1"},
      {"socket://host:0080", true, NetScheme::RawSocket, "host", "80"},
      {"socket://host:65535", true, NetScheme::RawSocket, "host", "65535"},
      {"rfc2217://host", false, {}, "", ""},
      {"rfc2217://host:", false, {}, "", ""},
      {"rfc2217://:2000", false, {}, "", ""},
      {"rfc2217://host:0", false, {}, "", ""},
      {"rfc2217://host:65536", false, {}, "", ""},
      {"rfc2217://host:20a0", false, {}, "", ""},
      {"rfc2217://::1:2000", false, {}, "", ""},
      {"rfc2217://[::1:2000", false, {}, "", ""},
      {"rfc2217://[::1]2000", false, {}, "", ""},
      {"socket://ho st:1", false, {}, "", ""},
      {"rfc2217://host:2000/path", false, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsNetName(c.name));
    NetName n;
    std::string error;
    ASSERT_EQ(ParseNetName(c.name, n, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find("rfc2217://HOST:PORT"), std::string::npos);
      continue;
    }
    EXPECT_EQ(n.scheme, c.scheme);
    EXPECT_EQ(n.host, c.host);
    EXPECT_EQ(n.port, c.port);
  }
  EXPECT_FALSE(IsNetName("/dev/ttyUSB0"));
  EXPECT_FALSE(IsNetName("COM3"));
  EXPECT_FALSE(IsNetName("usb:0403:6001"));
}

TEST_F(NetPortTest, EachFailureToReachTheServerHasItsCauseAndOpensNothing) {
  struct Case {
    const char* name;
    bool resolves;
    std::vector<ConnectResult> connects;
    OpenErrorKind kind;
    const char* says;
  };
  const Case cases[] = {
      {"unresolved", false, {}, OpenErrorKind::Unresolved, "name not resolved: device-host"},
      {"refused",
       true,
       {ConnectResult::Refused},
       OpenErrorKind::Refused,
       "connection refused: nothing listens at device-host:2000"},
      {"no answer",
       true,
       {ConnectResult::TimedOut},
       OpenErrorKind::NoAnswer,
       "no answer: device-host:2000 did not answer the connection within 5 s"},
      {"refused twice",
       true,
       {ConnectResult::Refused, ConnectResult::Refused},
       OpenErrorKind::Refused,
       "nothing listens at device-host:2000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g = Script{};
    g.resolves = c.resolves;
    g.connects = c.connects;
    NetPortOpener opener(kFake);
    EXPECT_EQ(opener.Open("rfc2217://device-host:2000"), nullptr);
    EXPECT_EQ(opener.LastError().kind, c.kind);
    EXPECT_EQ(g.connectCalls, static_cast<int>(c.connects.size())) << "every address is tried";
    const std::string text = DescribePortFailure(
        PortFailure{"rfc2217://device-host:2000", ComStep::Open, opener.LastError()});
    EXPECT_EQ(text.rfind("rfc2217://device-host:2000: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

TEST_F(NetPortTest, TheNextAddressIsTriedWhenOneRefuses) {
  g.connects = {ConnectResult::Refused, ConnectResult::Connected};
  Listen();
  NetPortOpener opener(kFake);
  auto port = opener.Open("socket://localhost:4001");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(g.connectCalls, 2);
  EXPECT_EQ(Received(20), Bytes{}) << "a plain TCP port hears no Telnet";
}

TEST_F(NetPortTest, AServerThatRefusesComPortControlIsNoRfc2217Server) {
  for (const Bytes& answer : {Bytes{kIac, kDont, kComPort}, Bytes{kIac, kWont, kBinary}}) {
    g = Script{};
    g.connects = {ConnectResult::Connected};
    Listen();
    NetPortOpener opener(kFake);
    std::thread server([&] {
      AwaitRequest(200);
      Serve(answer);
    });
    EXPECT_EQ(opener.Open("rfc2217://10.0.0.5:4001"), nullptr);
    server.join();
    EXPECT_EQ(opener.LastError().kind, OpenErrorKind::NotRfc2217);
    EXPECT_NE(opener.LastError().details.find("give socket://10.0.0.5:4001"), std::string::npos)
        << opener.LastError().details;
    EXPECT_EQ(g.closes, 1);
    close(g.serverEnd);
    g.serverEnd = -1;
  }
}

TEST_F(NetPortTest, NegotiationAsksForBinaryAndComPortAndAnswersWhatItDoesNotWant) {
  g.connects = {ConnectResult::Connected};
  Listen();
  NetPortOpener opener(kFake);
  Bytes first;
  std::thread server([&] {
    first = AwaitRequest(200);
    Serve(kServerHello);
  });
  auto port = opener.Open("rfc2217://[::1]:2000");
  server.join();
  ASSERT_NE(port, nullptr);
  for (const Bytes& asked :
       {Bytes{kIac, kWill, kBinary}, Bytes{kIac, kDo, kBinary}, Bytes{kIac, kWill, kComPort}})
    EXPECT_TRUE(Contains(first, asked));
  const Bytes replies = Received();
  // The server's echo is declined; what was asked for and granted is not
  // answered again (that would start a loop).
  EXPECT_TRUE(Contains(replies, {kIac, kDont, kEcho}));
  EXPECT_FALSE(Contains(replies, {kIac, kWill, kBinary}));
  EXPECT_FALSE(Contains(replies, {kIac, kDo, kComPort}));
}

TEST_F(NetPortTest, AnIacInTheDataIsDoubledOutAndUndoubledInAmidCommands) {
  auto port = OpenRfc2217();
  ASSERT_NE(port, nullptr);
  port->SetCommTimeouts({50, 100, 1000, 20, 1000});
  const std::uint8_t out[] = {0xE3, 0xFF, 0x10, 0xFF, 0xFF};
  std::uint32_t written = 0;
  ASSERT_TRUE(port->WriteFile(out, sizeof out, written));
  EXPECT_EQ(written, sizeof out);
  EXPECT_EQ(Received(), (Bytes{0xE3, 0xFF, 0xFF, 0x10, 0xFF, 0xFF, 0xFF, 0xFF}));

  // An answer with a notification, a NOP and an option request between its
  // bytes, one byte at a time so that every command straddles the reads.
  Bytes in{0xE7, kIac, kNop, kIac, kIac};
  const Bytes notify = Command(kNotifyModemState + kServerOffset, {0x30});
  in.insert(in.end(), notify.begin(), notify.end());
  in.insert(in.end(), {kIac, kWill, 5, 0xE4});
  std::thread server([&] {
    for (std::uint8_t b : in) {
      Serve({b});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::uint8_t answer[3] = {};
  std::uint32_t got = 0;
  // No gap between bytes ends this read: a busy machine may hold the server
  // back for longer than an answer's 50 ms, and what is checked here is what
  // the bytes become, not when they come.
  port->SetCommTimeouts({0, 0, 10000, 20, 1000});
  EXPECT_TRUE(port->ReadFile(answer, 3, got));
  server.join();
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(Bytes(answer, answer + 3), (Bytes{0xE7, 0xFF, 0xE4}));
  EXPECT_TRUE(Contains(Received(), {kIac, kDont, 5}));
}

TEST_F(NetPortTest, ReadsKeepTheWindowsTimeoutsAndCommandsAreNoBytes) {
  auto port = OpenRfc2217();
  ASSERT_NE(port, nullptr);
  std::uint8_t buffer[8];
  std::uint32_t got = 0;

  // The total timeout: 1 x 1 + 100 ms, with only commands coming.
  port->SetCommTimeouts({0, 1, 100, 20, 1000});
  Serve({kIac, kNop, kIac, kNop});
  auto start = Clock::now();
  EXPECT_TRUE(port->ReadFile(buffer, 1, got));
  auto took = Clock::now() - start;
  EXPECT_EQ(got, 0u);
  EXPECT_GE(took, std::chrono::milliseconds(100))
      << "took " << Ms(took) << " ms, allowed 100 to 600";
  EXPECT_LT(took, std::chrono::milliseconds(600))
      << "took " << Ms(took) << " ms, allowed 100 to 600";

  // The interval timeout: one byte, then NOPs that must not keep it going.
  port->SetCommTimeouts({50, 100, 1000, 20, 1000});
  std::thread server([] {
    Serve({0x42});
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Serve({kIac, kNop});
    }
  });
  start = Clock::now();
  EXPECT_TRUE(port->ReadFile(buffer, 2, got));
  took = Clock::now() - start;
  server.join();
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buffer[0], 0x42);
  EXPECT_GE(took, std::chrono::milliseconds(50)) << "took " << Ms(took) << " ms, allowed 50 to 180";
  EXPECT_LT(took, std::chrono::milliseconds(180))
      << "took " << Ms(took) << " ms, allowed 50 to 180: the NOPs kept the read going";
}

TEST_F(NetPortTest, SetUpSendsTheLineSettingsAndLowersBothLinesWithoutAwaitingThem) {
  auto port = OpenRfc2217();
  ASSERT_NE(port, nullptr);
  // The server answers the four settings (not the lines, as a server in front
  // of a pseudo-terminal does) and the purge.
  std::thread server([] {
    Bytes seen;
    bool answered = false;
    while (!Contains(seen, Command(kPurgeData, {kPurgeBoth}))) {
      const Bytes more = Received(20);
      seen.insert(seen.end(), more.begin(), more.end());
      if (!answered && Contains(seen, Command(kSetStopSize, {1}))) {
        answered = true;
        Serve(Command(kSetBaudRate + kServerOffset, {0, 0, 0x4B, 0}));
        Serve(Command(kSetDataSize + kServerOffset, {8}));
        Serve(Command(kSetParity + kServerOffset, {1}));
        Serve(Command(kSetStopSize + kServerOffset, {1}));
      }
    }
    Serve({0xAA});  // stale: from before the purge
    Serve(Command(kPurgeData + kServerOffset, {kPurgeBoth}));
    Serve({0xEB});
  });
  auto* raw = port.release();
  struct OneShot : PortOpener {
    SerialPort* port;
    std::unique_ptr<SerialPort> Open(const std::string&) override {
      return std::unique_ptr<SerialPort>(port);
    }
  } opener;
  opener.port = raw;
  Com com(opener, [](const std::string& box) { ADD_FAILURE() << box; });
  const auto start = Clock::now();
  ASSERT_TRUE(com.OpenCom("rfc2217://device-host:2000", "19200"));
  const auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(900))
      << "took " << Ms(took)
      << " ms, allowed under 900: OpenCom waited for answers about the lines";
  server.join();

  std::uint8_t b = 0;
  std::uint32_t got = 0;
  EXPECT_TRUE(com.PortHandle->ReadFile(&b, 1, got));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(b, 0xEB) << "a byte sent before the purge's answer was kept";

  auto* net = dynamic_cast<NetPort*>(com.PortHandle.get());
  ASSERT_NE(net, nullptr);
  for (std::uint8_t c : {kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize, kPurgeData})
    EXPECT_EQ(net->Answered().count(c), 1u) << int(c);
}

TEST_F(NetPortTest, TheCommandsGoOutInTheOrderTheyAreMade) {
  auto port = OpenRfc2217();
  ASSERT_NE(port, nullptr);
  Dcb dcb;
  ASSERT_TRUE(port->GetCommState(dcb));
  dcb.BaudRate = 19200;
  dcb.Flags = kDcbBinaryOnly;  // DTR and RTS control DISABLE
  std::thread server([] {
    AwaitRequest(100);
    for (std::uint8_t c = kSetBaudRate; c <= kSetStopSize; ++c)
      Serve(Command(c + kServerOffset, c == kSetBaudRate   ? Bytes{0, 0, 0x4B, 0}
                                       : c == kSetDataSize ? Bytes{8}
                                                           : Bytes{1}));
  });
  ASSERT_TRUE(port->SetCommState(dcb));
  server.join();
  const auto start = Clock::now();
  port->EscapeCommFunction(EscapeCode::SetDtr);
  port->EscapeCommFunction(EscapeCode::SetRts);
  port->EscapeCommFunction(EscapeCode::ClrRts);
  const auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(500))
      << "took " << Ms(took) << " ms, allowed under 500: the lines awaited answers";
  port->PurgeComm(kPurgeAll);
  const Bytes sent = Received();
  const std::size_t dtrOn = Find(sent, Command(kSetControl, {kDtrOn}));
  const std::size_t rtsOn = Find(sent, Command(kSetControl, {kRtsOn}));
  const std::size_t rtsOff = Find(sent, Command(kSetControl, {kRtsOff}));
  const std::size_t purge = Find(sent, Command(kPurgeData, {kPurgeBoth}));
  EXPECT_LT(dtrOn, rtsOn);
  EXPECT_LT(rtsOn, rtsOff);
  EXPECT_LT(rtsOff, purge);
  EXPECT_LT(purge, sent.size());
}

TEST_F(NetPortTest, ASettingAnsweredWithAnotherValueIsRefused) {
  auto port = OpenRfc2217();
  ASSERT_NE(port, nullptr);
  Dcb dcb;
  ASSERT_TRUE(port->GetCommState(dcb));
  dcb.BaudRate = 19200;
  std::thread server([] {
    AwaitRequest(100);
    Serve(Command(kSetBaudRate + kServerOffset, {0, 0, 0x25, 0x80}));  // 9600
  });
  EXPECT_FALSE(port->SetCommState(dcb));
  server.join();
}

// A server at a long round trip: the answer to the hello comes 300 ms after
// it went out, behind the purge's answer, yet within the read's 100 ms of
// the server having come past the purge.
TEST_F(NetPortTest, AReadsTimeoutsCountFromTheAnswerToThePurgeBeforeIt) {
  auto port = OpenRfc2217();
  ASSERT_NE(port, nullptr);
  const Bytes purgeAnswer = Command(kPurgeData + kServerOffset, {kPurgeBoth});
  std::thread first([&] {
    AwaitRequest(20);
    Serve(purgeAnswer);
  });
  ASSERT_TRUE(port->PurgeComm(kPurgeAll));  // the first purge waits for its answer
  first.join();
  port->SetCommTimeouts({0, 1, 100, 20, 1000});
  std::thread server([&] {
    AwaitRequest(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Serve(purgeAnswer);
    Serve({0xEB});
  });
  ASSERT_TRUE(port->PurgeComm(kPurgeAll));
  const std::uint8_t hello = 0xEA;
  std::uint32_t written = 0;
  ASSERT_TRUE(port->WriteFile(&hello, 1, written));
  std::uint8_t b = 0;
  std::uint32_t got = 0;
  EXPECT_TRUE(port->ReadFile(&b, 1, got));
  server.join();
  ASSERT_EQ(got, 1u) << "the read ended before the server had come past the purge";
  EXPECT_EQ(b, 0xEB);
}

// Over socket:// nothing answers a purge. Request A's read ends short, B's
// read gets A's late answer, and B's own answer is still on its way: it
// comes at the requests' pace and must not be read as C's answer.
TEST_F(NetPortTest, APlainTcpPortLetsGoTheAnswersStillOnTheirWay) {
  g.connects = {ConnectResult::Connected};
  Listen();
  NetPortOpener opener(kFake);
  auto port = opener.Open("socket://192.0.2.1:4001");
  ASSERT_NE(port, nullptr);
  port->SetCommTimeouts({0, 0, 300, 20, 1000});
  std::thread server([] {
    AwaitRequest(20);  // A
    AwaitRequest(20);  // B
    Serve({0xA1});     // A's answer, late
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Serve({0xB1});  // B's
    if (AwaitRequest(20) == Bytes{0xC0}) Serve({0xC1});
  });
  std::uint8_t b = 0;
  std::uint32_t got = 0, written = 0;
  for (const std::uint8_t request : {0xA0, 0xB0}) {
    port->PurgeComm(kPurgeAll);
    ASSERT_TRUE(port->WriteFile(&request, 1, written));
    ASSERT_TRUE(port->ReadFile(&b, 1, got));
  }
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(b, 0xA1);
  port->PurgeComm(kPurgeAll);
  const std::uint8_t c = 0xC0;
  ASSERT_TRUE(port->WriteFile(&c, 1, written));
  port->SetCommTimeouts({0, 0, 1000, 20, 1000});
  ASSERT_TRUE(port->ReadFile(&b, 1, got));
  server.join();
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(b, 0xC1) << "an answer still on its way to B was read as C's";
}

TEST_F(NetPortTest, AConnectionThatDropsFailsReadAndWrite) {
  auto port = OpenRfc2217();
  ASSERT_NE(port, nullptr);
  port->SetCommTimeouts({50, 100, 1000, 20, 1000});
  Serve({0xE7});
  close(g.serverEnd);
  g.serverEnd = -1;
  std::uint8_t answer[2];
  std::uint32_t got = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(port->ReadFile(answer, 2, got));
  const auto took = Clock::now() - start;
  EXPECT_EQ(got, 1u) << "what came before the drop is still read";
  EXPECT_GE(took, std::chrono::milliseconds(50))
      << "took " << Ms(took) << " ms, allowed 50 to 1500: answered before its own timeout";
  EXPECT_LT(took, std::chrono::milliseconds(1500))
      << "took " << Ms(took) << " ms, allowed 50 to 1500";
  std::uint32_t written = 0;
  EXPECT_FALSE(port->WriteFile(answer, 1, written));
  EXPECT_EQ(g.closes, 1) << "the socket is closed once the drop is seen";
}

TEST_F(NetPortTest, APlainTcpPortCarriesTheBytesAsTheyAre) {
  g.connects = {ConnectResult::Connected};
  Listen();
  NetPortOpener opener(kFake);
  auto port = opener.Open("socket://192.0.2.1:4001");
  ASSERT_NE(port, nullptr);
  port->SetCommTimeouts({50, 100, 1000, 20, 1000});
  Dcb dcb;
  ASSERT_TRUE(port->GetCommState(dcb));
  EXPECT_TRUE(port->SetCommState(dcb));
  EXPECT_FALSE(port->EscapeCommFunction(EscapeCode::SetRts)) << "no line to drive";
  EXPECT_TRUE(port->PurgeComm(kPurgeAll));
  const std::uint8_t out[] = {0xFF, 0xE3};
  std::uint32_t written = 0;
  ASSERT_TRUE(port->WriteFile(out, 2, written));
  EXPECT_EQ(Received(), (Bytes{0xFF, 0xE3}));
  Serve({0xFF, kNop, 0xE4});
  std::uint8_t in[3];
  std::uint32_t got = 0;
  ASSERT_TRUE(port->ReadFile(in, 3, got));
  EXPECT_EQ(Bytes(in, in + got), (Bytes{0xFF, kNop, 0xE4}));
}

}  // namespace
}  // namespace veltra
