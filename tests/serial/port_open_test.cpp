// SPDX-License-Identifier: MIT
// What opening a POSIX port finds, changes and puts back: the reason an open
// fails, the refusal of the program's own terminal, the terminal settings and
// the low-latency request undone at close. The adapter's side is played
// through the backend's table of system calls over a real pseudo-terminal.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnosis/port_diagnosis.h"
#include "engine/downloader.h"
#include "serial/com.h"
#include "serial/posix_port.h"
#include "tests/support/fakes.h"
#include "tests/support/session_pty.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;

// A pseudo-terminal whose slave the test also holds, so that its settings
// can be read and changed beside the backend's descriptor.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    if (const char* name = ptsname(master_)) path_ = name;
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  const std::string& path() const { return path_; }
  int slave() const { return slave_; }
  int master() const { return master_; }
  termios Settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  // What reached the master side so far.
  std::string Sent() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Settings no program would leave by chance: cooked, echoing, odd speed,
// odd control characters, no HUPCL.
termios UnusualFrom(termios t) {
  t.c_iflag = ICRNL | IXON | IGNBRK;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ICANON | ECHO | ECHOE | ISIG;
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | HUPCL)) | CS7 | CREAD | PARENB;
  t.c_cc[VMIN] = 7;
  t.c_cc[VTIME] = 3;
  t.c_cc[VINTR] = 0x01;
  cfsetispeed(&t, B4800);
  cfsetospeed(&t, B4800);
  return t;
}

// Gives the terminal those settings; returns them as it took them (a
// pseudo-terminal keeps 8 bits without parity whatever it is told).
termios MakeUnusual(const Pty& pty) {
  const termios t = UnusualFrom(pty.Settings());
  tcsetattr(pty.slave(), TCSANOW, &t);
  const termios taken = pty.Settings();
  EXPECT_EQ(taken.c_lflag, t.c_lflag);
  EXPECT_EQ(taken.c_cflag & HUPCL, 0u);
  return taken;
}

void ExpectSameSettings(const termios& got, const termios& want, const char* when) {
  EXPECT_EQ(got.c_iflag, want.c_iflag) << when;
  EXPECT_EQ(got.c_oflag, want.c_oflag) << when;
  EXPECT_EQ(got.c_cflag, want.c_cflag) << when;
  EXPECT_EQ(got.c_lflag, want.c_lflag) << when;
  EXPECT_EQ(cfgetospeed(&got), cfgetospeed(&want)) << when;
  EXPECT_EQ(std::memcmp(got.c_cc, want.c_cc, sizeof got.c_cc), 0) << when;
}

// ---- The adapter behind the table ------------------------------------------

struct Adapter {
  bool hasSerial = true;  // answers TIOCGSERIAL
  bool refusesSet = false;
  int lines = TIOCM_DTR;      // DTR up, RTS down; -1: no modem lines
  int failTcSetAttrCall = 0;  // that call (1 = the first) fails
  int tcSetAttrCalls = 0;
  // Each raise and drop, one entry a line ("DTR+", "RTS-"), when set.
  testing::EventLog* moves = nullptr;
  int setSerialCalls = 0;
#if defined(__linux__)
  serial_struct serial{};
#endif
};
Adapter* g_adapter = nullptr;

int FakeTcSetAttr(int fd, int when, const termios* t) {
  if (++g_adapter->tcSetAttrCalls == g_adapter->failTcSetAttrCall) {
    errno = EIO;
    return -1;
  }
  return tcsetattr(fd, when, t);
}

int FakeModemLines(int, unsigned long request, int* bits) {
  if (g_adapter->lines < 0) {
    errno = EINVAL;
    return -1;
  }
  if (request == TIOCMGET) *bits = g_adapter->lines;
  if (request == TIOCMBIS) g_adapter->lines |= *bits;
  if (request == TIOCMBIC) g_adapter->lines &= ~*bits;
  if (g_adapter->moves && (request == TIOCMBIS || request == TIOCMBIC)) {
    const char* sign = request == TIOCMBIS ? "+" : "-";
    if (*bits & TIOCM_DTR) g_adapter->moves->Add(std::string("DTR") + sign);
    if (*bits & TIOCM_RTS) g_adapter->moves->Add(std::string("RTS") + sign);
    if (*bits & ~(TIOCM_DTR | TIOCM_RTS)) g_adapter->moves->Add("another line");
  }
  return 0;
}

#if defined(__linux__)
int FakeGetSerial(int, serial_struct* info) {
  if (!g_adapter->hasSerial) {
    errno = ENOTTY;
    return -1;
  }
  *info = g_adapter->serial;
  return 0;
}

int FakeSetSerial(int, serial_struct* info) {
  ++g_adapter->setSerialCalls;
  if (g_adapter->refusesSet) {
    errno = EPERM;
    return -1;
  }
  g_adapter->serial = *info;
  return 0;
}
#endif

const PosixApi kAdapterApi {
  ::tcgetattr, FakeTcSetAttr, FakeModemLines,
#if defined(__linux__)
      FakeGetSerial, FakeSetSerial,
#endif
};

struct AdapterTest : ::testing::Test {
  void SetUp() override {
    g_adapter = &adapter;
#if defined(__linux__)
    adapter.serial.type = PORT_16550A;
    adapter.serial.xmit_fifo_size = 64;
    adapter.serial.flags = ASYNC_SKIP_TEST | ASYNC_SPLIT_TERMIOS;
#endif
    ASSERT_TRUE(pty.ok());
  }
  void TearDown() override { g_adapter = nullptr; }

  Adapter adapter;
  Pty pty;
  PosixPortOpener opener{kAdapterApi};
  std::vector<std::string> shown;
  Com com{opener, [this](const std::string& m) { shown.push_back(m); }};
};

#if defined(__linux__)
constexpr int kFoundFlags = ASYNC_SKIP_TEST | ASYNC_SPLIT_TERMIOS;

TEST_F(AdapterTest, LowLatencyIsAskedForAndTheFlagsPutBackAtClose) {
  ASSERT_TRUE(com.OpenCom(pty.path(), "19200"));
  auto* port = dynamic_cast<PosixPort*>(com.PortHandle.get());
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->LowLatencyState(), LowLatency::Set);
  EXPECT_EQ(adapter.serial.flags, kFoundFlags | ASYNC_LOW_LATENCY);
  EXPECT_EQ(adapter.serial.xmit_fifo_size, 64) << "only the flag may change";
  com.CloseCom();
  EXPECT_EQ(adapter.serial.flags, kFoundFlags);
  EXPECT_EQ(adapter.serial.type, PORT_16550A);
}

TEST_F(AdapterTest, LowLatencyFoundOnIsLeftOn) {
  adapter.serial.flags |= ASYNC_LOW_LATENCY;
  ASSERT_TRUE(com.OpenCom(pty.path(), "19200"));
  EXPECT_EQ(dynamic_cast<PosixPort&>(*com.PortHandle).LowLatencyState(), LowLatency::AlreadyOn);
  com.CloseCom();
  EXPECT_EQ(adapter.serial.flags, kFoundFlags | ASYNC_LOW_LATENCY);
  EXPECT_EQ(adapter.setSerialCalls, 0);
}

TEST_F(AdapterTest, RefusedLowLatencyIsQuietAndTheOpenGoesOn) {
  const struct {
    const char* what;
    bool hasSerial;
    bool refusesSet;
  } cases[] = {{"no serial information", false, false}, {"the set refused", true, true}};
  for (const auto& c : cases) {
    adapter.hasSerial = c.hasSerial;
    adapter.refusesSet = c.refusesSet;
    adapter.setSerialCalls = 0;
    ASSERT_TRUE(com.OpenCom(pty.path(), "19200")) << c.what;
    EXPECT_EQ(dynamic_cast<PosixPort&>(*com.PortHandle).LowLatencyState(), LowLatency::Refused)
        << c.what;
    com.CloseCom();
    EXPECT_EQ(adapter.serial.flags, kFoundFlags) << c.what;
    EXPECT_LE(adapter.setSerialCalls, 1) << c.what << ": nothing to put back";
    EXPECT_TRUE(shown.empty()) << c.what;
  }
}

TEST_F(AdapterTest, AFailedSetUpPutsEverythingBack) {
  const termios before = MakeUnusual(pty);
  adapter.failTcSetAttrCall = 2;  // the open's raw mode passes, SetCommState fails
  EXPECT_FALSE(com.OpenCom(pty.path(), "19200"));
  EXPECT_EQ(shown, std::vector<std::string>{"Write port parameters error !"});
  ASSERT_TRUE(com.LastFailure().has_value());
  EXPECT_EQ(com.LastFailure()->step, ComStep::WriteSettings);
  EXPECT_EQ(com.PortHandle, nullptr);
  EXPECT_EQ(adapter.serial.flags, kFoundFlags);
  termios want = before;
  want.c_cflag |= HUPCL;
  ExpectSameSettings(pty.Settings(), want, "after the failed set-up");
}

TEST(RealPty, LowLatencyIsRefusedQuietly) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  PosixPortOpener opener;
  auto port = opener.Open(pty.path());
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(dynamic_cast<PosixPort&>(*port).LowLatencyState(), LowLatency::Refused);
}
#endif

// OpenCom drops both lines; the set-up that must move none keeps them as
// found, whichever way each one stood.
TEST_F(AdapterTest, ModemLinesMoveOnlyWhenOpenComAsks) {
  const struct {
    int found;
    bool keep;
    int after;
  } cases[] = {
      {TIOCM_DTR, false, 0},
      {TIOCM_DTR | TIOCM_RTS, false, 0},
      {TIOCM_DTR, true, TIOCM_DTR},
      {TIOCM_RTS, true, TIOCM_RTS},
      {0, true, 0},
      {TIOCM_DTR | TIOCM_RTS, true, TIOCM_DTR | TIOCM_RTS},
  };
  for (const auto& c : cases) {
    adapter.lines = c.found;
    Com::SetUpOptions options;
    options.keepModemLines = c.keep;
    ASSERT_TRUE(com.SetUp(pty.path(), "19200", options));
    EXPECT_EQ(adapter.lines, c.after) << "found " << c.found << (c.keep ? " kept" : "");
    com.CloseCom();
  }
}

// ---- The reset lines ------------------------------------------------------------

// A pseudo-terminal has no modem lines, so nothing else on Linux sees which
// line a code drives: a swap here would leave a real device never reset.
// Each row starts with the other line opposite to where the code puts its own.
TEST_F(AdapterTest, EachEscapeCodeDrivesItsOwnLineItsOwnWay) {
  const struct {
    const char* name;
    EscapeCode code;
    int before, after;
    const char* move;
  } cases[] = {
      {"SETDTR", EscapeCode::SetDtr, TIOCM_RTS, TIOCM_DTR | TIOCM_RTS, "DTR+"},
      {"CLRDTR", EscapeCode::ClrDtr, TIOCM_DTR, 0, "DTR-"},
      {"SETRTS", EscapeCode::SetRts, TIOCM_DTR, TIOCM_DTR | TIOCM_RTS, "RTS+"},
      {"CLRRTS", EscapeCode::ClrRts, TIOCM_RTS, 0, "RTS-"},
  };
  testing::EventLog moves;
  adapter.moves = &moves;
  PosixPortOpener direct{kAdapterApi};
  auto port = direct.Open(pty.path());
  ASSERT_NE(port, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter.lines = c.before;
    moves.events.clear();
    EXPECT_TRUE(port->EscapeCommFunction(c.code));
    EXPECT_EQ(adapter.lines, c.after);
    EXPECT_EQ(moves.events, std::vector<std::string>{c.move});
  }
  adapter.lines = -1;  // a port without the lines says so
  EXPECT_FALSE(port->EscapeCommFunction(EscapeCode::SetDtr));
}

// The device end of the pseudo-terminal: a bootloader that answers every
// hello, data packet and end command, as the wire protocol has them.
class PtyDevice {
 public:
  explicit PtyDevice(int master) : master_(master), thread_([this] { Run(); }) {}
  ~PtyDevice() {
    stop_ = true;
    thread_.join();
  }
  int Packets() const { return packets_; }
  bool EndSeen() const { return ended_; }

 private:
  void Send(std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes)
      while (write(master_, &b, 1) != 1 && !stop_) poll(nullptr, 0, 1);
  }
  void Run() {
    std::vector<std::uint8_t> packet;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      std::uint8_t b = 0;
      if (read(master_, &b, 1) != 1) continue;
      if (!packet.empty()) {
        packet.push_back(b);
        if (packet.size() >= 4 && packet.size() == 5u + packet[3]) {
          ++packets_;
          Send({0xE7, 0xE4});
          packet.clear();
        }
      } else if (b == 0xEA) {
        Send({0xEB});
      } else if (b == 0xE3) {
        packet.push_back(b);
      } else if (b == 0xED) {
        ended_ = true;  // before the answer, which lets the Write end
        Send({0xE4});
      }
    }
  }
  int master_;
  std::atomic<bool> stop_{false};
  std::atomic<int> packets_{0};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// A whole good Write through the termios backend: every raise and drop of
// DTR and RTS, in order, among what the user sees and the timed waits.
TEST_F(AdapterTest, AGoodWriteMovesTheLinesInTheResetAndRestartOrder) {
  testing::EventLog log;
  adapter.moves = &log;
  adapter.lines = TIOCM_DTR | TIOCM_RTS;  // as the kernel leaves a port it opens
  testing::FakeWindow window(log);
  Downloader engine(window, opener);
  engine.Setup.PortName = pty.path();
  engine.Setup.BaudRate = "19200";
  const TStringList image{":020000040000FA", ":0400000001020304F2", ":00000001FF"};
  {
    PtyDevice device(pty.master());
    engine.Programing(image);
    EXPECT_EQ(device.Packets(), 1);
    EXPECT_TRUE(device.EndSeen());
  }
  std::string seen;
  for (const std::string& e : log.events)
    if (e.rfind("DTR", 0) == 0 || e.rfind("RTS", 0) == 0 || e.rfind("status ", 0) == 0 ||
        e == "wait" || e == "beep")
      seen += e + "; ";
  const std::string want =
      "DTR-; RTS-; "                             // the open: both low
      "DTR+; status Reset; RTS+; wait; RTS-; "   // the reset pulse, DTR held
      "status Please! Turn device power ON; "    // the wait
      "status Writing, please wait !; "          // the records
      "beep; status End of writing. All OK !; "  // the end answered
      "DTR-; RTS+; wait; RTS-; "                 // the restart pulse
      "DTR-; ";                                  // dropped whatever the outcome
  EXPECT_EQ(seen, want);
  EXPECT_EQ(adapter.lines, 0) << "both low once the Write is over";
  engine.Port().CloseCom();
}

// ---- The terminal settings ----------------------------------------------------

TEST(PortSettings, PutBackAtCloseWithHangUpOnClose) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const termios before = MakeUnusual(pty);

  PosixPortOpener opener;
  Com com(opener, [](const std::string&) {});
  ASSERT_TRUE(com.OpenCom(pty.path(), "19200"));
  const termios during = pty.Settings();
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "raw while in use";
  EXPECT_NE(during.c_cflag & HUPCL, 0u) << "a killed process must still drop the lines";
  const std::uint8_t bytes[] = {0xC1, 0x0A, 0x0D};
  std::uint32_t written = 0;
  ASSERT_TRUE(com.PortHandle->WriteFile(bytes, sizeof bytes, written));
  EXPECT_EQ(pty.Sent(), std::string("\xC1\x0A\x0D", 3)) << "sent untranslated";
  com.CloseCom();

  termios want = before;
  want.c_cflag |= HUPCL;
  ExpectSameSettings(pty.Settings(), want, "after the close");
}

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__))
// The kernel's record, which carries a speed as a number: a terminal left at
// a speed with no Bxxx code is found and put back at that speed.
struct KernelTermios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};
const unsigned long kTcGets2 = _IOR('T', 0x2A, KernelTermios2);
const unsigned long kTcSets2 = _IOW('T', 0x2B, KernelTermios2);

TEST(PortSettings, ASpeedWithNoCodeIsPutBackToo) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  KernelTermios2 k{};
  ASSERT_EQ(ioctl(pty.slave(), kTcGets2, &k), 0);
  k.c_cflag = (k.c_cflag & ~static_cast<tcflag_t>(CBAUD | (CBAUD << 16))) | 0010000;  // BOTHER
  k.c_ispeed = k.c_ospeed = 56000;
  ASSERT_EQ(ioctl(pty.slave(), kTcSets2, &k), 0);

  PosixPortOpener opener;
  Com com(opener, [](const std::string&) {});
  ASSERT_TRUE(com.OpenCom(pty.path(), "19200"));
  com.CloseCom();
  KernelTermios2 after{};
  ASSERT_EQ(ioctl(pty.slave(), kTcGets2, &after), 0);
  EXPECT_EQ(after.c_ospeed, 56000u);
  EXPECT_EQ(after.c_ispeed, 56000u);
}
#endif

// ---- Why an open failed --------------------------------------------------------

struct TempDir {
  TempDir() : path(fs::temp_directory_path() / ("port_open_test_" + std::to_string(getpid()))) {
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(OpenFailure, EachCauseHasItsKindAndNothingIsTouched) {
  TempDir dir;
  const fs::path file = dir.path / "image.hex";
  { std::ofstream(file) << ":00000001FF\n"; }
  const fs::path fifo = dir.path / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct stat fileBefore {};
  ASSERT_EQ(stat(file.c_str(), &fileBefore), 0);

  Pty held;
  ASSERT_TRUE(held.ok());
  PosixPortOpener holder;
  auto holding = holder.Open(held.path());
  ASSERT_NE(holding, nullptr);

  const struct {
    std::string name;
    OpenErrorKind kind;
    int code;
  } cases[] = {
      {(dir.path / "ttyUSB7").string(), OpenErrorKind::NoSuchPort, ENOENT},
      {file.string() + "/x", OpenErrorKind::NoSuchPort, ENOTDIR},
      {file.string(), OpenErrorKind::NotASerialPort, ENOTTY},
      {dir.path.string(), OpenErrorKind::NotASerialPort, EISDIR},
      {fifo.string(), OpenErrorKind::NotASerialPort, ENOTTY},
      {"/dev/null", OpenErrorKind::NotASerialPort, ENOTTY},
      // A terminal, but each open makes a new pseudo-terminal: no device there.
      {"/dev/ptmx", OpenErrorKind::NotASerialPort, ENOTTY},
      {"/dev/tty", OpenErrorKind::OwnTerminal, EBUSY},
      {held.path(), OpenErrorKind::Busy, EWOULDBLOCK},
  };
  PosixPortOpener opener;
  for (const auto& c : cases) {
    EXPECT_EQ(opener.Open(c.name), nullptr) << c.name;
    EXPECT_EQ(opener.LastError().kind, c.kind) << c.name;
    EXPECT_EQ(opener.LastError().code, c.code) << c.name;
    EXPECT_EQ(opener.LastError().systemText, std::strerror(c.code)) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir.path / "ttyUSB7"));
  struct stat fileAfter {};
  ASSERT_EQ(stat(file.c_str(), &fileAfter), 0);
  EXPECT_EQ(fileAfter.st_size, fileBefore.st_size);
  EXPECT_EQ(fileAfter.st_mtim.tv_nsec, fileBefore.st_mtim.tv_nsec);
  EXPECT_EQ(fileAfter.st_atim.tv_sec, fileBefore.st_atim.tv_sec) << "not even read";
  EXPECT_EQ(fileAfter.st_atim.tv_nsec, fileBefore.st_atim.tv_nsec) << "not even read";

  EXPECT_NE(opener.Open(Pty().path()), nullptr);
  EXPECT_EQ(opener.LastError().kind, OpenErrorKind::None) << "a success clears the reason";
}

#if defined(__linux__)
TEST(OpenFailure, ConsolesAreKnownByTheirNumbers) {
  // Opening a console to see it refused would change it if the refusal
  // failed; the decision is the device number's, whatever the node's name.
  const struct {
    unsigned major, minor;
    const char* kind;
  } cases[] = {
      {5, 1, "the system console"},
      {4, 0, "a virtual console"},
      {4, 63, "a virtual console"},
      {5, 2, "the pseudo-terminal multiplexer"},
      {4, 64, nullptr},   // ttyS0
      {136, 0, nullptr},  // a pseudo-terminal's slave
      {188, 0, nullptr},  // ttyUSB0
      {166, 0, nullptr},  // ttyACM0
  };
  for (const auto& c : cases) {
    const char* kind = ConsoleKind(makedev(c.major, c.minor));
    EXPECT_STREQ(kind, c.kind) << c.major << ":" << c.minor;
  }
}
#endif

// In a child, so that the terminal can be made its stdin or its controlling
// terminal. The terminal must come out of the refusal as it went in.
TEST(OpenFailure, TheProgramsOwnTerminalIsRefusedUntouched) {
  enum How { kStdin, kControlling };
  for (How how : {kStdin, kControlling}) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const termios before = MakeUnusual(pty);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (how == kStdin) {
        dup2(pty.slave(), 0);
      } else {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (setsid() < 0 || ioctl(pty.slave(), TIOCSCTTY, 0) != 0) _exit(100);
      }
      PosixPortOpener opener;
      for (const std::string& name : {pty.path(), std::string("/dev/tty")}) {
        if (opener.Open(name) != nullptr) _exit(1);
        if (opener.LastError().kind != OpenErrorKind::OwnTerminal) _exit(2);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << (how == kStdin ? "stdin" : "controlling terminal")
        << ": 100 could not take the terminal, 1 opened, 2 another reason";
    ExpectSameSettings(pty.Settings(), before, "after the refusal");
    EXPECT_EQ(pty.Sent(), "");
  }
}

// Someone else's terminal: a pseudo-terminal that a session holds, as the
// name of a pty that went away is soon given to another program's.
TEST(OpenFailure, ASessionsTerminalIsRefusedWithItsHolderAndNothingWritten) {
  testing::SessionPty pty;
  ASSERT_TRUE(pty.Held());
  PosixPortOpener opener;
  Com com(opener, [](const std::string&) {});
  EXPECT_FALSE(com.OpenCom(pty.Slave(), "19200"));
  ASSERT_TRUE(com.LastFailure().has_value());
  EXPECT_EQ(com.LastFailure()->error.kind, OpenErrorKind::SessionTerminal);
  const std::string line = DescribePortFailure(*com.LastFailure());
  EXPECT_NE(line.find("the terminal of a session"), std::string::npos) << line;
  EXPECT_NE(line.find("process " + std::to_string(pty.Leader())), std::string::npos) << line;
  EXPECT_TRUE(pty.Written().empty());
  // A pseudo-terminal nobody holds as a terminal is no session's.
  Pty free;
  ASSERT_TRUE(free.ok());
  struct stat st {};
  ASSERT_EQ(stat(free.path().c_str(), &st), 0);
  EXPECT_FALSE(SessionHolding(st.st_rdev).has_value());
}

// ---- The adapter's latency timer -------------------------------------------------

TEST(LatencyTimer, ReadFromSysfsAndExplainedWhenAboveOneMs) {
  TempDir dir;
  fs::create_directories(dir.path / "dev" / "serial" / "by-id");
  std::ofstream(dir.path / "dev" / "ttyUSB3").put('\0');
  std::ofstream(dir.path / "dev" / "ttyUSB4").put('\0');
  const fs::path byId = dir.path / "dev" / "serial" / "by-id" / "usb-Maker_Adapter_A1-if00";
  fs::create_symlink("../../ttyUSB3", byId);
  const fs::path devices = dir.path / "sys" / "bus" / "usb-serial" / "devices";
  fs::create_directories(devices / "ttyUSB3");
  fs::create_directories(devices / "ttyUSB4");
  std::ofstream(devices / "ttyUSB3" / "latency_timer") << "16\n";
  std::ofstream(devices / "ttyUSB4" / "latency_timer") << "garbage\n";
  const std::string sys = (dir.path / "sys").string();

  EXPECT_EQ(LatencyTimerMs(byId.string(), sys), 16) << "found through the stable name";
  EXPECT_EQ(LatencyTimerMs((dir.path / "dev" / "ttyUSB4").string(), sys), std::nullopt);
  EXPECT_EQ(LatencyTimerMs((dir.path / "dev" / "ttyUSB5").string(), sys), std::nullopt);

  const std::string hint = LatencyHint(byId.string(), 16);
  EXPECT_NE(hint.find("16 ms for its answer"), std::string::npos) << hint;
  EXPECT_NE(hint.find("/sys/bus/usb-serial/devices/ttyUSB3/latency_timer"), std::string::npos)
      << hint;
  EXPECT_EQ(LatencyHint(byId.string(), 1), "");
}

// ---- Who holds a busy port ---------------------------------------------------------

// A /proc made for the case: the lock table and the programs' names.
struct FakeProc {
  explicit FakeProc(const fs::path& root) : root(root) { fs::create_directories(root); }
  void Program(long pid, const std::string& argv0) {
    fs::create_directories(root / std::to_string(pid) / "fd");
    std::ofstream(root / std::to_string(pid) / "cmdline") << argv0 << '\0' << "--flag" << '\0';
  }
  void Holds(long pid, int fd, const std::string& node) {
    fs::create_symlink(node, root / std::to_string(pid) / "fd" / std::to_string(fd));
  }
  void Lock(long pid, const std::string& node) {
    struct stat st {};
    stat(node.c_str(), &st);
    char line[128];
    std::snprintf(line, sizeof line, "1: FLOCK  ADVISORY  WRITE %ld %02x:%02x:%llu 0 EOF\n", pid,
                  major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino));
    std::ofstream(root / "locks", std::ios::app) << line;
  }
  fs::path root;
};

TEST(SharedPort, OtherReadersWithoutALockAreNamed) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  struct Holder {
    long pid;
    const char* program;
    bool alsoPtmx;  // serves a pseudo-terminal, as a simulator does
    bool locks;
  };
  const struct {
    const char* name;
    std::vector<Holder> holders;
    std::string said;  // "" = nothing to say
  } cases[] = {
      {"a cat",
       {{4242, "/bin/cat", false, false}},
       pty.path() + ": also open in process 4242 (cat), without a lock; it may take the device's"},
      {"two readers",
       {{4242, "/usr/bin/picocom", false, false}, {4343, "/bin/cat", false, false}},
       "also open in process 4242 (picocom), process 4343 (cat), without a lock"},
      {"this process", {{77, "/usr/bin/veltra-loader-cli", false, false}}, ""},
      {"the pty's server", {{4242, "/usr/bin/veltra-bootsim", true, false}}, ""},
      // The open will fail and name it.
      {"a lock holder", {{4242, "/usr/bin/veltra-loader-cli", false, true}}, ""},
      {"nobody", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeProc proc(dir.path / "proc");
    for (const Holder& h : c.holders) {
      proc.Program(h.pid, h.program);
      proc.Holds(h.pid, 5, pty.path());
      if (h.alsoPtmx) proc.Holds(h.pid, 4, "/dev/ptmx");
      if (h.locks) proc.Lock(h.pid, pty.path());
    }
    const std::string said = SharedPortNote(pty.path(), 77, proc.root.string());
    if (c.said.empty())
      EXPECT_EQ(said, "");
    else
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
}

// Holders are looked for only on a terminal's node, and a few are named.
TEST(SharedPort, OnlyATerminalsHoldersAreCountedAndAFewNamed) {
  std::ifstream drivers("/proc/tty/drivers");
  if (!drivers) GTEST_SKIP() << "no /proc/tty/drivers here";
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TempDir dir;
  FakeProc proc(dir.path / "proc");
  fs::create_directories(proc.root / "tty");
  std::ofstream(proc.root / "tty" / "drivers") << drivers.rdbuf();
  for (long pid = 101; pid <= 105; ++pid) {
    proc.Program(pid, "/bin/cat");
    proc.Holds(pid, 5, pty.path());
    proc.Holds(pid, 6, "/dev/null");
  }
  EXPECT_EQ(SharedPortNote("/dev/null", 77, proc.root.string()), "");
  EXPECT_TRUE(PortHolders("/dev/null", proc.root.string()).empty());
  const std::string said = SharedPortNote(pty.path(), 77, proc.root.string());
  EXPECT_NE(said.find(": also open in process 101 (cat), process 102 (cat), process 103 (cat) "
                      "and 2 more, without a lock"),
            std::string::npos)
      << said;
  EXPECT_EQ(PortHolders(pty.path(), proc.root.string()).size(), 5u);
}

TEST(BusyPort, NamesTheHolderAndKnowsTheUsualGrabbers) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const struct {
    const char* program;
    bool locks;  // else it only runs, unseen
    const char* said;
  } cases[] = {
      {"/usr/bin/veltra-loader-cli", true,
       "busy: held by process 4242 (veltra-loader-cli); end it, or let it finish"},
      {"/usr/sbin/ModemManager", true,
       "held by process 4242 (ModemManager); ModemManager probes every new serial port"},
      {"/usr/bin/brltty", false, "held by another program that this user cannot see"},
      {"/usr/bin/brltty", false, "brltty is running (process 4242): brltty takes some"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeProc proc(dir.path / "proc");
    proc.Program(4242, c.program);
    if (c.locks) proc.Lock(4242, pty.path());
    DiagnosisRoots roots;
    roots.proc = proc.root.string();
    PortFailure failure{pty.path(), ComStep::Open, ErrnoError(EWOULDBLOCK)};
    const std::string said = DescribePortFailure(failure, roots);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(said.rfind(pty.path() + ": busy: ", 0), 0u) << said;
  }
}

// ---- The advice for a refused permission -----------------------------------------

TEST(PermissionAdvice, SaysWhatTheUserLacks) {
  const struct {
    const char* nodeGroup;
    bool groupCanUse, inGroup, inSession;
    const char* distro;
    const char* advice;
  } cases[] = {
      {"dialout", true, false, false, "debian",
       "it belongs to group dialout and user ann is not in it: sudo usermod -aG dialout ann, "
       "then log in again"},
      {"uucp", true, false, false, "arch", "sudo usermod -aG uucp ann"},
      {"dialout", true, true, false, "ubuntu debian",
       "user ann is in group dialout, but not yet in this login session: log in again"},
      {"dialout", true, true, true, "fedora", "a security module or an ACL"},
      {"root", false, false, false, "fedora",
       "usually belong to group dialout on Debian, Ubuntu and Fedora"},
      {"tty", false, false, false, "arch", "usually belong to group uucp on Arch"},
  };
  for (const auto& c : cases) {
    const std::string advice = PermissionAdvice("ann", c.nodeGroup, c.groupCanUse, c.inGroup,
                                                c.inSession, c.distro);
    EXPECT_NE(advice.find(c.advice), std::string::npos) << advice;
  }
}

}  // namespace
}  // namespace veltra
