// SPDX-License-Identifier: MIT
// What opening a POSIX port finds, changes and puts back: the reason an open
// fails, the refusal of the program's own terminal, the terminal settings and
// the low-latency request undone at close. The adapter's side is played
// through the backend's table of system calls over a real pseudo-terminal.
#include <fcntl.h>
#include <grp.h>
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
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnosis/port_diagnosis.h"
#include "engine/downloader.h"
#include "serial/com.h"
#include "serial/posix_port.h"
#include "serial/system_file.h"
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

// ---- /proc entries that end while they are read ------------------------------------

// A child that runs until told to end; its /proc entry is opened while it
// runs and read once it has ended and been reaped.
class Ending {
 public:
  Ending() {
    if (pipe(pipe_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(pipe_[1]);
      char c;
      (void)!read(pipe_[0], &c, 1);
      _exit(0);
    }
    close(pipe_[0]);
  }
  ~Ending() { End(); }
  pid_t pid() const { return pid_; }
  void End() {
    if (pid_ <= 0) return;
    close(pipe_[1]);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  int pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(SystemFile, AProcessThatEndedAfterTheOpenReadsAsGoneWhereAStreamThrew) {
  Ending child;
  ASSERT_GT(child.pid(), 0);
  const std::string stat = "/proc/" + std::to_string(child.pid()) + "/stat";
  std::ifstream stream(stat);
  const int fd = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(stream && fd >= 0) << stat;
  child.End();
  // The way the holders were read: the stream's buffer throws on the ESRCH.
  EXPECT_THROW(
      std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>()),
      std::ios_base::failure);
  std::string text = "left over";
  errno = 0;
  EXPECT_FALSE(ReadSystemFd(fd, text));
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(Vanished(ESRCH));
  EXPECT_EQ(text, "");
  close(fd);
  // Opened after the end: gone as well.
  EXPECT_FALSE(ReadSystemFile(stat, text));
  EXPECT_TRUE(Vanished(errno)) << std::strerror(errno);
}

TEST(SystemFile, ReadsRegularFilesWholeAndNothingElse) {
  TempDir dir;
  const fs::path file = dir.path / "attribute";
  std::ofstream(file) << "16  \nsecond line\n";
  std::string text;
  EXPECT_TRUE(ReadSystemFile(file.string(), text));
  EXPECT_EQ(text, "16  \nsecond line\n");
  EXPECT_EQ(SystemFileLine(file.string()), "16");
  const std::string big(5000, 'x');
  std::ofstream(dir.path / "big") << big;
  EXPECT_TRUE(ReadSystemFile((dir.path / "big").string(), text));
  EXPECT_EQ(text, big) << "more than one read's worth";
  EXPECT_FALSE(ReadSystemFile((dir.path / "big").string(), text, 4999)) << "over the limit";
  ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir.path / "folder");
  // Neither a FIFO nor a folder is waited on or read, nor is a device opened
  // for long.
  for (const char* name : {"fifo", "folder", "missing"}) {
    errno = 0;
    EXPECT_FALSE(ReadSystemFile((dir.path / name).string(), text)) << name;
    EXPECT_EQ(Vanished(errno), std::string(name) == "missing")
        << name << ": " << std::strerror(errno);
    EXPECT_EQ(SystemFileLine((dir.path / name).string()), "") << name;
  }
  // Hidden is not gone: another user's entry is there.
  for (int error : {EACCES, EPERM, EISDIR, ENOTDIR, EIO}) EXPECT_FALSE(Vanished(error)) << error;
}

// The kernel's tty field of /proc/PID/stat for the node `rdev`.
unsigned long TtyNr(dev_t rdev) {
  return (static_cast<unsigned long>(major(rdev)) << 8) | (minor(rdev) & 0xFF) |
         ((static_cast<unsigned long>(minor(rdev)) & ~0xFFul) << 12);
}

// Entries the scans meet on a busy machine, or that a read of them fails
// on: each must be passed over, none may end the program.
void BadEntries(const fs::path& proc) {
  for (long pid = 100; pid < 140; ++pid) {
    const fs::path dir = proc / std::to_string(pid);
    fs::create_directories(dir);
    switch (pid % 5) {
      case 0: fs::create_directories(dir / "stat"); break;  // its read fails (EISDIR)
      case 1: break;                                        // ended: nothing left in it
      case 2: fs::create_symlink(dir / "gone", dir / "stat"); break;
      case 3: std::ofstream(dir / "stat") << pid << " (cut"; break;
      case 4: std::ofstream(dir / "stat"); break;  // empty, as a read cut short
    }
  }
}

TEST(SessionHolding, GoesOnPastEntriesThatEndOrCannotBeReadAndFindsTheHolder) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  struct stat node {};
  ASSERT_EQ(stat(pty.path().c_str(), &node), 0);
  TempDir dir;
  const fs::path proc = dir.path / "proc";
  BadEntries(proc);
  fs::create_directories(proc / "self");
  EXPECT_FALSE(SessionHolding(node.st_rdev, proc.string()).has_value());
  // Behind all of them, whatever order the folder lists them in.
  fs::create_directories(proc / "4242");
  std::ofstream(proc / "4242" / "stat")
      << "4242 (my (odd) shell) S 1 4242 4242 " << TtyNr(node.st_rdev) << " 4242 0 0 0\n";
  const auto holder = SessionHolding(node.st_rdev, proc.string());
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->pid, 4242);
  EXPECT_EQ(holder->command, "my (odd) shell");
}

TEST(SharedPort, ProcessesThatEndOrCannotBeReadDoNotHideTheOnesBehind) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TempDir dir;
  FakeProc proc(dir.path / "proc");
  BadEntries(proc.root);
  std::ofstream(proc.root / "locks") << "1: FLOCK  ADVISORY  WRITE 101 00:00:0 0 EOF\n";
  // No name left: it ended between the listing and the look at its name.
  fs::create_directories(proc.root / "4000" / "fd");
  fs::create_symlink(pty.path(), proc.root / "4000" / "fd" / "3");
  proc.Program(4242, "/bin/cat");
  proc.Holds(4242, 5, pty.path());
  const std::string said = SharedPortNote(pty.path(), 77, proc.root.string());
  EXPECT_NE(said.find("also open in process 4000 (?), process 4242 (cat), without a lock"),
            std::string::npos)
      << said;
  EXPECT_EQ(PortHolders(pty.path(), proc.root.string()).size(), 2u);
}

// ---- Holders this user cannot see ------------------------------------------------

// The status lines the kernel shows every user of a process.
void Status(const fs::path& proc, long pid, unsigned long uid, unsigned long gid,
            const std::string& groups, const std::string& capEff = "0000000000000000") {
  std::ofstream(proc / std::to_string(pid) / "status")
      << "Name:\tbash\nUid:\t" << uid << "\t" << uid << "\t" << uid << "\t" << uid << "\nGid:\t"
      << gid << "\t" << gid << "\t" << gid << "\t" << gid << "\nGroups:\t" << groups
      << "\nCapEff:\t" << capEff << "\n";
}

TEST(HiddenHolders, AnotherUsersProcessThatCouldHoldTheTerminalKeepsItFromUs) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // Its owner may read and write it, its group write (as a session's
  // terminal is for `write`), nobody else anything.
  ASSERT_EQ(chmod(pty.path().c_str(), 0620), 0);
  struct stat node {};
  ASSERT_EQ(stat(pty.path().c_str(), &node), 0);
  const unsigned long owner = node.st_uid, group = node.st_gid;
  const unsigned long other = 4321;
  ASSERT_NE(owner, other);
  ASSERT_NE(static_cast<unsigned long>(geteuid()), other);
  const std::string inGroup = std::to_string(group);
  enum Fd { kListed, kHidden, kGone };
  const struct {
    const char* name;
    Fd fd;
    bool status;  // else it has none: it ended
    unsigned long uid, gid;
    std::string groups, capEff;
    bool counted;
  } cases[] = {
      {"another user in the node's group", kHidden, true, other, other, inGroup, "0", true},
      {"another user through its main group", kHidden, true, other, group, "", "0", true},
      {"another user who may not open it", kHidden, true, other, other, "27 100", "0", false},
      {"another user with DAC override", kHidden, true, other, other, "", "0000000000000002", true},
      {"root", kHidden, true, 0, 0, "0", "000001ffffffffff", false},
      {"this user", kHidden, true, static_cast<unsigned long>(geteuid()),
       static_cast<unsigned long>(geteuid()), inGroup, "0", false},
      {"ended before its fds were listed", kGone, true, other, other, inGroup, "0", false},
      {"ended before its status was read", kHidden, false, other, other, inGroup, "0", false},
      {"seen: it holds nothing", kListed, true, other, other, inGroup, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeProc proc(dir.path / "proc");
    BadEntries(proc.root);
    const fs::path p = proc.root / "5123";
    fs::create_directories(p);
    std::ofstream(p / "cmdline") << "-bash" << '\0';
    // A listing that fails other than by the process's end, as
    // /proc/PID/fd does for another user's process.
    if (c.fd == kHidden) std::ofstream(p / "fd") << "";
    if (c.fd == kListed) fs::create_directories(p / "fd");
    if (c.status) Status(proc.root, 5123, c.uid, c.gid, c.groups, c.capEff);
    const std::vector<HiddenHolder> hidden = HiddenHolders(pty.path(), proc.root.string());
    const std::string note = UnseenHoldersNote(pty.path(), proc.root.string());
    if (!c.counted) {
      EXPECT_TRUE(hidden.empty()) << hidden.size() << " counted, the first " << hidden[0].pid;
      EXPECT_EQ(note, "");
      continue;
    }
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].pid, 5123);
    EXPECT_EQ(hidden[0].command, "-bash");
    EXPECT_EQ(hidden[0].uid, std::optional<unsigned long>(other));
    EXPECT_EQ(note.rfind("a terminal whose holders this user cannot all see: process 5123 (-bash) "
                         "of user ",
                         0),
              0u)
        << note;
    EXPECT_NE(note.find(" could have it open, and only that user or root may look (sudo fuser -v " +
                        pty.path() + " tells)"),
              std::string::npos)
        << note;
  }
  // A status that cannot be read, but not because the process ended: it
  // could be anyone's.
  TempDir dir;
  FakeProc proc(dir.path / "proc");
  fs::create_directories(proc.root / "5123" / "status");
  std::ofstream(proc.root / "5123" / "fd") << "";
  const auto hidden = HiddenHolders(pty.path(), proc.root.string());
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].uid, std::nullopt);
  EXPECT_NE(UnseenHoldersNote(pty.path(), proc.root.string()).find("of another user"),
            std::string::npos);
}

// The case itself, in the real /proc: a program of one user holds a
// terminal of its own, and another user looks. Only root can set it up.
TEST(HiddenHolders, AnotherUsersTerminalHolderIsCountedInTheRealProc) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run two other users";
  Pty pty;
  ASSERT_TRUE(pty.ok());
  constexpr uid_t kBob = 54321, kAnn = 54322;
  ASSERT_EQ(chown(pty.path().c_str(), kBob, kBob), 0);
  ASSERT_EQ(chmod(pty.path().c_str(), 0600), 0);
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t bob = fork();
  ASSERT_GE(bob, 0);
  if (bob == 0) {
    // Holds the terminal open as user bob, as a session's shell would.
    const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || setgroups(0, nullptr) != 0 || setgid(kBob) != 0 || setuid(kBob) != 0) _exit(1);
    (void)!write(ready[1], "r", 1);
    char c;
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const pid_t ann = fork();
  ASSERT_GE(ann, 0);
  if (ann == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kAnn) != 0 || setuid(kAnn) != 0) _exit(10);
    // What the loop looked at: nobody, so it took the terminal.
    if (SharedPortNote(pty.path(), getpid()) != "") _exit(11);
    const std::string note = UnseenHoldersNote(pty.path());
    if (note.find("process " + std::to_string(bob) + " (") == std::string::npos) _exit(12);
    if (note.find("of user 54321 could have it open") == std::string::npos &&
        note.find("of user 54321, ") == std::string::npos &&
        note.find("of user 54321 and") == std::string::npos)
      _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(ann, &status, 0), ann);
  (void)!write(done[1], "d", 1);
  waitpid(bob, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10 could not become ann, 11 saw bob's holder (the /proc here shows every user's fds), "
         "12 bob not counted, 13 bob's user not named";
}

}  // namespace
}  // namespace veltra
