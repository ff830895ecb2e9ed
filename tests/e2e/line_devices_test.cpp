// SPDX-License-Identifier: MIT
// The production line's promises about devices: each one written once, a
// number of its own in every one and never the same number twice, and a
// result for every port, against simulated bootloaders on pseudo-terminals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "hex/intel_hex.h"
#include "tests/support/bootsim.h"
#include "tests/support/cli_paths.h"
#include "tests/support/fake_tree.h"
#include "tests/support/process.h"
#include "tests/support/session_pty.h"
#include "tests/support/test_dir.h"
#include "tests/support/text_files.h"

namespace veltra::testing {
namespace {

using Json = nlohmann::json;

// A field by its JSON pointer ("/serial/value"); "" or -1 when it is missing.
std::string Str(const Json& j, const char* at) {
  return j.value(Json::json_pointer(at), std::string());
}
double Num(const Json& j, const char* at) { return j.value(Json::json_pointer(at), -1.0); }

std::vector<Json> Events(const std::string& out, const std::string& kind) {
  std::vector<Json> events;
  for (const std::string& line : Lines(out)) {
    const Json e = Json::parse(line, nullptr, false);
    EXPECT_FALSE(e.is_discarded()) << "not JSON: " << line;
    if (Str(e, "/event") == kind) events.push_back(e);
  }
  return events;
}

// A path in the test's own folder, with nothing there yet: a case of a table
// starts from no file at all, whatever the case before it left.
std::string Temp(const std::string& name) {
  const std::string path = TestPath(name);
  std::remove(path.c_str());
  return path;
}

// Two program words (0x15AA twice) at word 0 and the end record: a Write
// takes a fraction of a second.
std::string SmallImage() {
  const std::string path = Temp("small.hex");
  std::ofstream(path, std::ios::binary) << ":020000040000FA\n:04000000AA15AA157E\n:00000001FF\n";
  return path;
}

// The words a simulator's memory dump holds, by word address.
std::map<unsigned, unsigned> DumpWords(const std::string& path) {
  std::map<unsigned, unsigned> words;
  const hex::ReadResult read = hex::ReadRecords(ReadText(path));
  EXPECT_FALSE(read.fault) << path;
  for (const hex::Record& r : read.records) {
    if (r.type != hex::kData) continue;
    for (std::size_t i = 0; i + 1 < r.data.size(); i += 2)
      words[r.address / 2u + i / 2] = r.data[i] | r.data[i + 1] << 8;
  }
  return words;
}

// ---- Each device written once -------------------------------------------------

TEST(LineDevices, EachDeviceIsWrittenOnceWhateverItsPortAndAnswersDo) {
  struct Case {
    const char* name;
    std::vector<std::string> simArgs;
    int writes;  // devices the line may take
  };
  const std::vector<Case> cases{
      // Its port goes away at the restart and is back 0.3 s later, the
      // device still in its bootloader.
      {"re-enumerates", {"--writes", "3", "--reappear-ms", "300"}, 1},
      // Every hello answered a quarter of a second late.
      {"slow answers", {"--writes", "3", "--hello-late-ms", "250"}, 1},
      // Re-enumerates, then is taken away: the next one comes 2.5 s after.
      {"re-enumerates, then the next",
       {"--writes", "2", "--reappear-ms", "300", "--off-after-end", "2500"},
       2},
  };
  const std::string image = SmallImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = Temp("once-port");
    std::vector<std::string> simArgs{"--timeout-s", "30", "--link", link};
    simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
    Sim sim = StartSim(simArgs);
    ASSERT_FALSE(sim.port.empty()) << sim.child.errText;
    Child cli = Child::Start(
        {kCli, "--port", link, "--image", image, "--loop", "--count", "2", "--rearm-gap", "1"});
    if (c.writes == 1) {
      ASSERT_TRUE(cli.ReadUntil(kAllOk + "\n", 15000)) << cli.outText << cli.errText;
      // Several gaps' worth, then Ctrl-C in the wait for the next device.
      cli.ReadUntil("\x01never", 4500);
      cli.Signal(SIGINT);
    }
    ASSERT_TRUE(cli.Wait(30000)) << cli.outText << cli.errText;
    SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
    EXPECT_EQ(Count(cli.outText, "Reset\n"), c.writes);
    EXPECT_EQ(Count(cli.outText, kAllOk + "\n"), c.writes);
    const std::string n = std::to_string(c.writes);
    EXPECT_NE(cli.outText.find("(passed " + n + ", failed 0)\n"), std::string::npos);
    if (c.writes == 1) {
      EXPECT_EQ(cli.status, 130);
      // Cancelled while waiting: the device that was written has not failed.
      EXPECT_NE(cli.outText.find("\n1 of 1 written; cancelled\n"), std::string::npos);
      EXPECT_EQ(cli.outText.find("failed:"), std::string::npos);
      sim.Stop();
    } else {
      EXPECT_EQ(cli.status, 0);
      EXPECT_NE(cli.outText.find("\n2 of 2 written\n"), std::string::npos);
      EXPECT_NE(cli.errText.find("the port is back"), std::string::npos);
      ASSERT_TRUE(sim.child.Wait(10000));
    }
    EXPECT_NE(sim.child.errText.find("end command: " + std::string(c.writes == 2 ? "yes" : "no") +
                                     " (" + n + " of "),
              std::string::npos)
        << sim.child.errText;
  }
}

TEST(LineDevices, APortThatStaysAwayIsGivenUpAndTheWaitForTheNextDeviceIsBounded) {
  struct Case {
    const char* name;
    std::vector<std::string> simArgs, cliArgs;
    std::string outcome, note;
    int status;
  };
  const std::vector<Case> cases{
      // Gone for 20 s: longer than --return-wait.
      {"port stays away",
       {"--reappear-ms", "20000"},
       {"--return-wait", "1"},
       "open-failed",
       "did not come back within 1 s",
       3},
      // The device keeps answering: --wait-timeout ends the wait for the next.
      {"device never leaves", {}, {"--wait-timeout", "2"}, "wait-timed-out", "still answers", 8},
  };
  const std::string image = SmallImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = Temp("away-port");
    std::vector<std::string> simArgs{"--timeout-s", "30", "--writes", "2", "--link", link};
    simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
    Sim sim = StartSim(simArgs);
    ASSERT_FALSE(sim.port.empty()) << sim.child.errText;
    std::vector<std::string> argv{kCli,     "--port",      link,  "--image", image,
                                  "--loop", "--rearm-gap", "0.5", "--json"};
    argv.insert(argv.end(), c.cliArgs.begin(), c.cliArgs.end());
    Child cli = Child::Start(argv);
    ASSERT_TRUE(cli.Wait(20000)) << cli.outText << cli.errText;
    SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
    EXPECT_EQ(cli.status, c.status);
    const std::vector<Json> results = Events(cli.outText, "result");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(Str(results[0], "/outcome"), "written");
    EXPECT_EQ(Str(results[1], "/outcome"), c.outcome);
    EXPECT_EQ(Num(results[1], "/exit_status"), c.status);
    EXPECT_NE(cli.errText.find(c.note), std::string::npos);
    // Quick: the bound ended it, not the test's own patience.
    EXPECT_LT(cli.wallSeconds, 10) << "took " << cli.wallSeconds << " s, allowed under 10 s";
    sim.Stop();
  }
}

// The port's name comes back as something else: someone's terminal (a
// session's, or one that another program has open), or an adapter with
// another serial number. Nothing is written to it, the loop says what came
// back and gives up after --return-wait; the right adapter coming back is
// written.
TEST(LineDevices, ATerminalThatIsSomeonesIsNotTakenOnItsReturn) {
  const std::string image = SmallImage();
  for (const SessionPty::Hold hold : {SessionPty::kSession, SessionPty::kOpenOnly}) {
    const bool session = hold == SessionPty::kSession;
    SCOPED_TRACE(session ? "a session's terminal" : "a terminal another program has open");
    const std::string link = Temp("session-port");
    Sim sim = StartSim(
        {"--timeout-s", "30", "--writes", "2", "--link", link, "--reappear-ms", "20000"});
    ASSERT_FALSE(sim.port.empty()) << sim.child.errText;
    SessionPty other(hold);
    ASSERT_TRUE(other.Held());
    Child cli = Child::Start({kCli, "--port", link, "--image", image, "--loop", "--rearm-gap",
                              "0.5", "--return-wait", "3"});
    ASSERT_TRUE(WaitUntilGone(link, 20000));
    fs::create_symlink(other.Slave(), link);
    ASSERT_TRUE(cli.Wait(20000)) << cli.outText << cli.errText;
    SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
    EXPECT_EQ(cli.status, 3);
    const std::string pid = std::to_string(other.Leader());
    EXPECT_NE(cli.errText.find(link +
                               (session ? " is now the terminal of a session (process "
                                        : " is now a terminal that process ") +
                               pid),
              std::string::npos);
    EXPECT_NE(cli.errText.find("did not come back within 3 s"), std::string::npos);
    EXPECT_TRUE(other.Written().empty()) << "written into someone's terminal";
    fs::remove(link);
    sim.Stop();
  }
}

TEST(LineDevices, APortThatComesBackAsAnotherDeviceIsNotWritten) {
  const std::string image = SmallImage();
  for (const bool sameSerial : {false, true}) {
    SCOPED_TRACE(sameSerial ? "the same adapter" : "another serial number");
    FakeTree tree;
    tree.UsbPort("ttyUSB0",
                 {"1-2", "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART", "ftdi_sio"}, "00",
                 false);
    const std::string node = (tree.dev() / "ttyUSB0").string();
    // Back after 0.3 s, the next device switched on 2.5 s after the end.
    Sim sim = StartSim({"--timeout-s", "30", "--writes", "2", "--link", node, "--reappear-ms",
                        "300", "--off-after-end", "2500"});
    ASSERT_FALSE(sim.port.empty()) << sim.child.errText;
    Child cli = Child::Start({kCli, "--port", node, "--test-root", tree.root().string(), "--image",
                              image, "--loop", "--count", "2", "--rearm-gap", "0.5",
                              "--return-wait", "4"});
    ASSERT_TRUE(WaitUntilGone(node, 20000));
    if (!sameSerial)
      WriteAttribute(
          tree.sys() / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / "1-2" / "serial",
          "B0000001");
    ASSERT_TRUE(cli.Wait(20000)) << cli.outText << cli.errText;
    SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
    sim.Stop();
    if (sameSerial) {
      EXPECT_EQ(cli.status, 0);
      EXPECT_NE(cli.outText.find("\n2 of 2 written\n"), std::string::npos);
    } else {
      EXPECT_EQ(cli.status, 3);
      EXPECT_NE(cli.errText.find(node + " is now 0403:6001 B0000001, not 0403:6001 A50285BI: "
                                        "not written"),
                std::string::npos);
      EXPECT_NE(sim.child.errText.find("end command: no (1 of 2"), std::string::npos)
          << sim.child.errText;
    }
  }
}

// An adapter without a serial number, where udev made no by-path link: the
// socket it sits in is read from sysfs. Back in the same socket it is the
// same device; in another one it is not.
TEST(LineDevices, AnAdapterWithoutASerialNumberIsKnownByItsSocket) {
  const std::string image = SmallImage();
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "back in another socket" : "back in the same socket");
    FakeTree tree;
    const FakeTree::Usb ch340{"1-2", "1a86", "7523", "", "QinHeng", "USB Serial", "ch341"};
    tree.UsbPort("ttyUSB0", ch340, "00", false);
    const std::string node = (tree.dev() / "ttyUSB0").string();
    Sim sim = StartSim({"--timeout-s", "30", "--writes", "2", "--link", node, "--reappear-ms",
                        "300", "--off-after-end", "2500"});
    ASSERT_FALSE(sim.port.empty()) << sim.child.errText;
    Child cli = Child::Start({kCli, "--port", node, "--test-root", tree.root().string(), "--image",
                              image, "--loop", "--count", "2", "--rearm-gap", "0.5",
                              "--return-wait", "4"});
    ASSERT_TRUE(WaitUntilGone(node, 20000));
    if (moved) {
      // Unplugged from the second socket, plugged into the third.
      fs::remove_all(tree.sys() / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / "1-2");
      fs::remove_all(tree.sys() / "class" / "tty" / "ttyUSB0");
      FakeTree::Usb there = ch340;
      there.usbDevice = "1-3";
      tree.UsbPort("ttyUSB0", there, "00", false);
    }
    ASSERT_TRUE(cli.Wait(20000)) << cli.outText << cli.errText;
    SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
    sim.Stop();
    if (!moved) {
      EXPECT_EQ(cli.status, 0);
      EXPECT_NE(cli.outText.find("\n2 of 2 written\n"), std::string::npos);
      continue;
    }
    EXPECT_EQ(cli.status, 3);
    EXPECT_NE(cli.errText.find(node + " is now 1a86:7523 at usb 1-3:1.0, not 1a86:7523 at usb "
                                      "1-2:1.0: not written"),
              std::string::npos);
    EXPECT_NE(sim.child.errText.find("end command: no (1 of 2"), std::string::npos)
        << sim.child.errText;
  }
}

// ---- A number for every device ---------------------------------------------------

// The number a device's memory holds at `at`: `bytes` of it, decoded as the
// format laid it out; EEPROM words hold a byte each, program words a RETLW.
std::string StoredNumber(const std::map<unsigned, unsigned>& words, unsigned at, int bytes,
                         bool decimal) {
  std::string raw;
  for (int i = 0; i < bytes; ++i) {
    const auto w = words.find(at + static_cast<unsigned>(i));
    if (w == words.end()) return "missing word " + std::to_string(at + i);
    const unsigned high = at >= 0x2100 ? 0x00 : 0x34;
    if (w->second >> 8 != high) return "word " + std::to_string(at + i) + " is not a byte store";
    raw += static_cast<char>(w->second & 0xFF);
  }
  if (decimal) return std::to_string(std::stoull(raw));
  unsigned long long v = 0;  // le16
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(raw[i]);
  return std::to_string(v);
}

TEST(LineDevices, AGangInALoopGivesSixDevicesSixNumbersReadBackFromTheirMemories) {
  struct Case {
    const char* name;
    std::string at, format;
    unsigned word;
    int bytes;
    bool decimal;
  };
  const std::vector<Case> cases{
      {"EEPROM, 2 bytes low first", "0x2100", "le16", 0x2100, 2, false},
      // Over the image's second word: it is replaced, the first one stays.
      {"program memory, 6 decimal digits", "0x0001", "dec6", 0x0001, 6, true},
  };
  const std::string image = SmallImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sim> sims;
    std::vector<std::string> prefixes;
    const std::string trace = Temp("gang.trace");
    for (int i = 0; i < 2; ++i) {
      prefixes.push_back(Temp("gang" + std::to_string(i) + "-"));
      for (int k = 1; k <= 3; ++k) std::remove((prefixes[i] + std::to_string(k) + ".hex").c_str());
      sims.push_back(StartSim({"--timeout-s", "30", "--writes", "3", "--off-after-end", "1500",
                               "--dump-each", prefixes[i]}));
      ASSERT_FALSE(sims.back().port.empty());
    }
    Child cli = Child::Start(
        {kCli,       "--port",  sims[0].port,  "--port", sims[1].port,      "--image",
         image,      "--loop",  "--count",     "3",      "--rearm-gap",     "0.5",
         "--serial", "0x1234",  "--serial-at", c.at,     "--serial-format", c.format,
         "--json",   "--trace", trace});
    ASSERT_TRUE(cli.Wait(60000)) << cli.outText << cli.errText;
    SCOPED_TRACE("stderr:\n" + cli.errText);
    EXPECT_EQ(cli.status, 0);
    // Each result names the number; each device's memory holds that one.
    std::set<std::string> numbers;
    const std::vector<Json> results = Events(cli.outText, "result");
    ASSERT_EQ(results.size(), 6u);
    for (const Json& r : results) {
      const int sim = Str(r, "/port") == sims[0].port ? 0 : 1;
      ASSERT_EQ(Str(r, "/port"), sims[sim].port);
      const std::string dump = prefixes[sim] + std::to_string(static_cast<int>(Num(r, "/device"))) +
                               ".hex";
      const auto words = DumpWords(dump);
      EXPECT_EQ(StoredNumber(words, c.word, c.bytes, c.decimal), Str(r, "/serial/value")) << dump;
      EXPECT_EQ(words.at(0), 0x15AAu) << dump;  // the image's own first word
      EXPECT_EQ(Str(r, "/image/sent_sha256").size(), 64u);
      EXPECT_NE(Str(r, "/image/sent_sha256"), Str(r, "/image/sha256"));
      numbers.insert(Str(r, "/serial/value"));
      // The trace names the number and the image sent before that Write.
      EXPECT_NE(
          ReadText(trace).find("device " + std::to_string(static_cast<int>(Num(r, "/device"))) +
                               ": serial " + Str(r, "/serial/value") + ", image sent sha256 " +
                               Str(r, "/image/sent_sha256")),
          std::string::npos);
    }
    // The summary lists each port's numbers, in the order they were given.
    const std::vector<Json> summary = Events(cli.outText, "summary");
    ASSERT_EQ(summary.size(), 1u);
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> given;
      for (const Json& r : results)
        if (Str(r, "/port") == Str(summary[0], ("/ports/" + std::to_string(i) + "/port").c_str()))
          given.push_back(Str(r, "/serial/value"));
      EXPECT_EQ(summary[0].at("ports").at(i).value("serials", std::vector<std::string>{}), given);
    }
    std::set<std::string> expected;
    for (int i = 0; i < 6; ++i) expected.insert(std::to_string(0x1234 + i));
    EXPECT_EQ(numbers, expected);
    // People's summary has a column of them, one a row.
    const auto table = cli.errText.find("PACKETS  SERIAL\n");
    ASSERT_NE(table, std::string::npos);
    for (const std::string& number : expected)
      EXPECT_NE(cli.errText.find("  " + number + "\n", table), std::string::npos) << number;
    for (Sim& s : sims) {
      ASSERT_TRUE(s.child.Wait(10000));
      EXPECT_EQ(s.child.status, 0) << s.child.errText;
    }
  }
}

TEST(LineDevices, AKillRightAfterTheNumberWasSpentNeverHandsItOutAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> firstArgs, againArgs;
    std::string file, spentText;  // the file, and what it says once the first number is spent
    std::string secondNumber;     // what the restarted line hands out
  };
  const std::string counter = Temp("counter");
  const std::string list = Temp("list");
  const std::vector<Case> cases{
      {"counter file",
       {"--serial", "500", "--serial-file", counter},
       {"--serial-file", counter},
       counter,
       "501\n",
       "501"},
      {"list file", {"--serial-list", list}, {"--serial-list", list}, list, "# used: 700\n", "701"},
  };
  const std::string image = SmallImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(counter.c_str());
    std::ofstream(list, std::ios::binary) << "# from the line's plan\n700\n701\n702\n";
    const std::string prefix = Temp("killed-");
    std::remove((prefix + "1.hex").c_str());
    Sim sim = StartSim({"--timeout-s", "30", "--writes", "1", "--dump-each", prefix});
    ASSERT_FALSE(sim.port.empty());
    std::vector<std::string> argv{kCli,  "--port",      sim.port, "--image",
                                  image, "--serial-at", "0x2100"};
    std::vector<std::string> first = argv;
    first.insert(first.end(), c.firstArgs.begin(), c.firstArgs.end());
    Child cli = Child::Start(first);
    // Killed the moment the number is spent on disk, before the device got it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadText(c.file).find(c.spentText) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      usleep(500);
    cli.Signal(SIGKILL);
    ASSERT_TRUE(cli.Wait(5000));
    EXPECT_EQ(cli.status, 128 + SIGKILL);
    EXPECT_EQ(cli.outText.find("Writing, please wait !"), std::string::npos) << cli.outText;

    // A device of its own for the restarted line: the killed loader may have
    // left its exclusive claim on the first one's pseudo-terminal, which the
    // simulator keeps open, where a real port would have been freed.
    sim.Stop();
    std::remove((prefix + "1.hex").c_str());
    sim = StartSim({"--timeout-s", "30", "--writes", "1", "--dump-each", prefix});
    ASSERT_FALSE(sim.port.empty());
    std::vector<std::string> again = argv;
    again[2] = sim.port;
    again.insert(again.end(), c.againArgs.begin(), c.againArgs.end());
    Child second = Child::Start(again);
    ASSERT_TRUE(second.Wait(30000)) << second.outText << second.errText;
    EXPECT_EQ(second.status, 0) << second.errText;
    ASSERT_TRUE(sim.child.Wait(10000));
    EXPECT_EQ(StoredNumber(DumpWords(prefix + "1.hex"), 0x2100, 2, false), c.secondNumber);
    const std::string after = ReadText(c.file);
    if (c.file == counter)
      EXPECT_EQ(after, "502\n");
    else
      EXPECT_EQ(after, "# from the line's plan\n# used: 700\n# used: 701\n702\n");
  }
}

// Two stations started together, each writing two devices in a loop, so
// that every number of one is taken while the other is between devices or
// taking its own; both append to one report.
TEST(LineDevices, TwoStationsNeverGiveANumberTwiceWhateverTheyShare) {
  const std::string counter = Temp("shared-counter");
  const std::string list = Temp("shared-list");
  const std::string own0 = Temp("station0-counter"), own1 = Temp("station1-counter");
  struct Case {
    const char* name;
    std::vector<std::string> station[2];
    std::set<std::string> numbers;      // the four devices' numbers
    std::vector<std::string> files[2];  // files and what they hold after
  };
  const std::vector<Case> cases{
      {"one counter on one PC",
       {{"--serial", "1000", "--serial-file", counter},
        {"--serial", "1000", "--serial-file", counter}},
       {"1000", "1001", "1002", "1003"},
       {{counter}, {"1004\n"}}},
      {"one list on one PC",
       {{"--serial-list", list}, {"--serial-list", list}},
       {"700", "701", "702", "703"},
       {{list}, {"# used: 700\n# used: 701\n# used: 702\n# used: 703\n704\n"}}},
      // Several PCs share no file: station k of 2 from 1000 + k, step 2.
      {"interleaved ranges, a counter each",
       {{"--serial", "1000", "--serial-step", "2", "--serial-file", own0},
        {"--serial", "1001", "--serial-step", "2", "--serial-file", own1}},
       {"1000", "1001", "1002", "1003"},
       {{own0, own1}, {"1004\n", "1005\n"}}},
  };
  const std::string image = SmallImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : {counter, own0, own1}) std::remove(f.c_str());
    std::ofstream(list, std::ios::binary) << "700\n701\n702\n703\n704\n";
    const std::string report = Temp("shared-report");
    std::vector<Sim> sims;
    std::vector<std::string> prefixes;
    for (int i = 0; i < 2; ++i) {
      prefixes.push_back(Temp("station" + std::to_string(i) + "-"));
      for (int k = 1; k <= 2; ++k) std::remove((prefixes[i] + std::to_string(k) + ".hex").c_str());
      sims.push_back(StartSim({"--timeout-s", "30", "--writes", "2", "--off-after-end", "600",
                               "--dump-each", prefixes[i]}));
      ASSERT_FALSE(sims.back().port.empty());
    }
    std::vector<Child> stations;
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> argv{kCli,          "--port",  sims[i].port, "--image",     image,
                                    "--loop",      "--count", "2",          "--rearm-gap", "0.3",
                                    "--serial-at", "0x2100",  "--report",   report};
      argv.insert(argv.end(), c.station[i].begin(), c.station[i].end());
      stations.push_back(Child::Start(argv));
    }
    std::set<std::string> stored;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(stations[i].Wait(30000)) << stations[i].errText;
      EXPECT_EQ(stations[i].status, 0) << stations[i].errText;
      ASSERT_TRUE(sims[i].child.Wait(10000));
      for (int k = 1; k <= 2; ++k)
        stored.insert(
            StoredNumber(DumpWords(prefixes[i] + std::to_string(k) + ".hex"), 0x2100, 2, false));
    }
    EXPECT_EQ(stored, c.numbers);
    for (std::size_t f = 0; f < c.files[0].size(); ++f)
      EXPECT_EQ(ReadText(c.files[0][f]), c.files[1][f]) << c.files[0][f];
    // Eight whole lines: each device's number recorded as it was sent, and
    // its result with the number.
    std::set<std::string> sent, reported;
    const std::vector<std::string> lines = Lines(ReadText(report));
    EXPECT_EQ(lines.size(), 8u);
    for (const std::string& line : lines) {
      const Json r = Json::parse(line, nullptr, false);
      ASSERT_FALSE(r.is_discarded()) << line;
      if (Str(r, "/event") == "sending") {
        sent.insert(Str(r, "/serial/value"));
        continue;
      }
      EXPECT_EQ(Str(r, "/outcome"), "written");
      reported.insert(Str(r, "/serial/value"));
    }
    EXPECT_EQ(sent, c.numbers);
    EXPECT_EQ(reported, c.numbers);
  }
}

// A program killed after its device got the end command, before the
// result was recorded: the number in that device is in the report all the
// same, from the record saved before the Write began.
TEST(LineDevices, ANumberSentToADeviceIsOnRecordEvenWhenTheProgramIsKilled) {
  const std::string counter = Temp("recorded-counter");
  const std::string report = Temp("recorded-report");
  const std::string prefix = Temp("recorded-");
  std::remove((prefix + "1.hex").c_str());
  // The end command is never answered: the loader is still waiting for it
  // when it is killed.
  Sim sim = StartSim(
      {"--timeout-s", "30", "--writes", "1", "--no-end-answer", "--dump-each", prefix});
  ASSERT_FALSE(sim.port.empty());
  Child cli = Child::Start({kCli, "--port", sim.port, "--image", SmallImage(), "--serial", "1900",
                            "--serial-file", counter, "--serial-at", "0x2100", "--report", report});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::ifstream(prefix + "1.hex") && std::chrono::steady_clock::now() < deadline)
    usleep(500);
  cli.Signal(SIGKILL);
  ASSERT_TRUE(cli.Wait(5000));
  ASSERT_EQ(cli.status, 128 + SIGKILL) << cli.outText << cli.errText;
  ASSERT_TRUE(sim.child.Wait(10000));
  ASSERT_EQ(StoredNumber(DumpWords(prefix + "1.hex"), 0x2100, 2, false), "1900");

  const std::vector<std::string> lines = Lines(ReadText(report));
  ASSERT_EQ(lines.size(), 1u) << "the sending record alone: no result was reached";
  const Json r = Json::parse(lines[0], nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << lines[0];
  EXPECT_EQ(Str(r, "/event"), "sending");
  EXPECT_EQ(Str(r, "/text"), "sending 1900 to port " + sim.port);
  EXPECT_EQ(Str(r, "/serial/value"), "1900");
  EXPECT_EQ(Num(r, "/serial/number"), 1900);
  EXPECT_EQ(Str(r, "/serial/bytes"), "6C 07");
  EXPECT_EQ(Num(r, "/device"), 1);
  EXPECT_EQ(Str(r, "/sent_sha256").size(), 64u);
  EXPECT_EQ(ReadText(counter), "1901\n");
}

// Not the image's fault, and said as such: its own outcome and status.
TEST(LineDevices, ACounterBeyondItsFormatGivesNoNumberAndNothingIsSent) {
  struct Case {
    const char* name;
    std::string counter, after;
    std::vector<std::string> outcomes;  // of the results, in order
    std::string says, device;           // what the loader and the device say
  };
  const std::vector<Case> cases{
      {"refused at the start",
       "70000\n",
       "70000\n",
       {"no-serial-number"},
       "serial number 70000 does not fit in 2 bytes",
       "bytes received 0,"},
      {"reached in the loop",
       "65535\n",
       "65536\n",
       {"written", "no-serial-number"},
       "reached the end of its format",
       "end command: no (1 of 2)"},
  };
  const std::string counter = Temp("full-counter");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(counter, std::ios::binary) << c.counter;
    Sim sim = StartSim({"--timeout-s", "30", "--writes", "2", "--off-after-end", "600"});
    ASSERT_FALSE(sim.port.empty());
    Child cli = Child::Start({kCli, "--port", sim.port, "--image", SmallImage(), "--loop",
                              "--rearm-gap", "0.3", "--serial-file", counter, "--serial-at",
                              "0x2100", "--json"});
    ASSERT_TRUE(cli.Wait(30000)) << cli.errText;
    sim.Stop();
    EXPECT_EQ(cli.status, 10) << cli.errText;
    std::vector<std::string> outcomes;
    for (const Json& r : Events(cli.outText, "result")) outcomes.push_back(Str(r, "/outcome"));
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_NE(cli.errText.find(c.says), std::string::npos) << cli.errText;
    EXPECT_NE(cli.errText.find("Nothing was sent."), std::string::npos) << cli.errText;
    EXPECT_EQ(ReadText(counter), c.after);
    EXPECT_NE(sim.child.errText.find(c.device), std::string::npos) << sim.child.errText;
  }
}

TEST(LineDevices, TheNumberOfAFailedWriteIsSpentAndListed) {
  Sim bad = StartSim({"--timeout-s", "30", "--no-answer", "1"});
  Sim good = StartSim({"--timeout-s", "30"});
  ASSERT_FALSE(bad.port.empty());
  ASSERT_FALSE(good.port.empty());
  const std::string counter = Temp("spent-counter");
  Child cli = Child::Start({kCli, "--port", bad.port, "--port", good.port, "--image", SmallImage(),
                            "--serial", "100", "--serial-file", counter, "--serial-at", "0x2100",
                            "--json"});
  ASSERT_TRUE(cli.Wait(30000)) << cli.errText;
  bad.Stop();
  good.Stop();
  EXPECT_EQ(cli.status, 5);
  std::set<std::string> numbers;
  for (const Json& r : Events(cli.outText, "result")) {
    EXPECT_EQ(Str(r, "/outcome"), Str(r, "/port") == bad.port ? "no-answer" : "written");
    numbers.insert(Str(r, "/serial/value"));
  }
  EXPECT_EQ(numbers, (std::set<std::string>{"100", "101"}));
  EXPECT_EQ(ReadText(counter), "102\n");  // neither is given again
}

// ---- No result lost ------------------------------------------------------------------

TEST(LineDevices, EveryPortNamedGetsAResultAlsoWithoutAWrite) {
  FakeTree tree;
  const FakeTree::Usb ftdi{"1-2",     "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART",
                           "ftdi_sio"};
  FakeTree::Usb other = ftdi;
  other.usbDevice = "1-3";
  other.serial = "FT9XYZ";
  tree.UsbPort("ttyUSB0", ftdi);
  tree.UsbPort("ttyUSB1", other);
  const std::string badImage = Temp("bad.hex");
  std::ofstream(badImage, std::ios::binary) << ":04000000AA15AA157F\n:00000001FF\n";

  struct Case {
    const char* name;
    std::string port;
    std::vector<std::string> args;
    std::string outcome, detail;
    std::string row;  // its outcome in the summary table of several ports
    int status;       // of the port that never got a Write
    int signal = 0;   // sent while it waits
  };
  const std::vector<Case> cases{
      // The cause the person reads under the box, in the result too.
      {"no such port",
       "/nonexistent/ttyUSB7",
       {},
       "open-failed",
       "/nonexistent/ttyUSB7: no such port",
       "port failed to open or set up: no such port",
       3},
      {"several usb: matches",
       "usb:0403:6001",
       {},
       "open-failed",
       "matches 2 ports",
       "port failed to open or set up: matches 2 ports",
       3},
      {"no usb: match",
       "usb:10c4:ea60",
       {},
       "open-failed",
       "no port matches usb:10c4:ea60",
       "port failed to open or set up: no port matches usb:10c4:ea60",
       3},
      {"--wait-port ran out",
       (tree.root() / "never").string(),
       {"--wait-port", "0.5"},
       "open-failed",
       "did not appear (waited 0.5 s)",
       "port failed to open or set up: did not appear (waited 0.5 s)",
       3},
      {"Ctrl-C while waiting for the port",
       (tree.root() / "later").string(),
       {"--wait-port", "30"},
       "wait-cancelled",
       "cancelled while waiting for the port",
       "wait cancelled",
       130,
       SIGINT},
      // The status is the process's own, in the events too.
      {"SIGTERM while waiting for the port",
       (tree.root() / "later").string(),
       {"--wait-port", "30"},
       "wait-cancelled",
       "cancelled while waiting for the port",
       "wait cancelled",
       143,
       SIGTERM},
      {"image refused", "", {"--image", badImage}, "image-error", "bad checksum", "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim = StartSim({"--timeout-s", "30"});
    ASSERT_FALSE(sim.port.empty());
    const std::string report = Temp("every-port.jsonl");
    const std::string first = c.port.empty() ? sim.port : c.port;
    // The port that never gets a Write first, so that a good one follows it.
    std::vector<std::string> argv{kCli,  "--test-root", tree.root().string(), "--port",
                                  first, "--json",      "--report",           report};
    if (!c.port.empty()) argv.insert(argv.end(), {"--port", sim.port});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child cli = Child::Start(argv);
    if (c.signal != 0) {
      cli.ReadUntil("\x01never", 1000);
      cli.Signal(c.signal);
    }
    ASSERT_TRUE(cli.Wait(30000)) << cli.outText << cli.errText;
    sim.Stop();
    SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
    const std::vector<Json> results = Events(cli.outText, "result");
    const std::vector<Json> summary = Events(cli.outText, "summary");
    const std::vector<std::string> reported = Lines(ReadText(report));
    const std::size_t ports = c.port.empty() ? 1 : 2;
    ASSERT_EQ(results.size(), ports);
    ASSERT_EQ(reported.size(), ports);
    ASSERT_EQ(summary.size(), 1u);
    ASSERT_EQ(summary[0].value("ports", Json::array()).size(), ports);
    EXPECT_EQ(Str(results[0], "/port_given"), first);
    EXPECT_EQ(Str(results[0], "/outcome"), c.outcome);
    EXPECT_EQ(Num(results[0], "/exit_status"), c.status);
    EXPECT_NE(Str(results[0], "/detail").find(c.detail), std::string::npos);
    EXPECT_NE(reported[0].find("\"port_given\":\"" + first + "\""), std::string::npos)
        << reported[0];
    EXPECT_EQ(Num(summary[0], "/ports/0/exit_status"), c.status);
    // The other port was not held back by the first one's failure.
    if (ports == 2 && c.signal == 0) {
      EXPECT_EQ(Str(results[1], "/outcome"), "written");
    }
    EXPECT_EQ(cli.status, c.status);
    EXPECT_EQ(Num(summary[0], "/exit_status"), c.status);
    // People read the port's name once in a line, and in its row why it failed.
    EXPECT_EQ(cli.errText.find(first + ": " + first + ":"), std::string::npos);
    std::string row;
    for (const std::string& line : Lines(cli.errText))
      if (line.rfind("  " + first + " ", 0) == 0) row = line;
    if (ports > 1) {
      EXPECT_NE(row.find("  " + c.row + "  "), std::string::npos) << row;
    }
  }
}

TEST(LineDevices, ARecordThatCannotBeSavedIsSaidAtOnceAndHasItsOwnStatus) {
  for (const std::string option : {"--report", "--trace"}) {
    SCOPED_TRACE(option);
    Sim sim = StartSim({"--timeout-s", "30"});
    ASSERT_FALSE(sim.port.empty());
    Child cli = Child::Start(
        {kCli, "--port", sim.port, "--image", SmallImage(), option, "/dev/full", "--json"});
    ASSERT_TRUE(cli.Wait(30000));
    sim.Stop();
    SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
    EXPECT_EQ(cli.status, 9);
    EXPECT_NE(cli.errText.find("cannot write the " +
                               std::string(option == "--report" ? "report" : "trace") +
                               " file /dev/full: No space left on device"),
              std::string::npos);
    EXPECT_NE(cli.errText.find("written, but the record was not saved"), std::string::npos);
    const std::vector<Json> notes = Events(cli.outText, "note");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(Str(notes[0], "/file"), "/dev/full");
    const std::vector<Json> summary = Events(cli.outText, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(Num(summary[0], "/exit_status"), 9);
    EXPECT_EQ(Str(Events(cli.outText, "result")[0], "/outcome"), "written");
  }
}

// A number whose record cannot be saved is not sent: the report would
// otherwise miss a number that is in a device.
TEST(LineDevices, ANumberWhoseRecordCannotBeSavedIsNotSent) {
  Sim sim = StartSim({"--timeout-s", "30"});
  ASSERT_FALSE(sim.port.empty());
  const std::string counter = Temp("unrecorded-counter");
  Child cli = Child::Start({kCli, "--port", sim.port, "--image", SmallImage(), "--serial", "1900",
                            "--serial-file", counter, "--serial-at", "0x2100", "--report",
                            "/dev/full", "--json"});
  ASSERT_TRUE(cli.Wait(30000));
  sim.Stop();
  SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
  EXPECT_EQ(cli.status, 10);
  EXPECT_NE(cli.errText.find("cannot write the report file /dev/full: No space left on device"),
            std::string::npos);
  const std::vector<Json> results = Events(cli.outText, "result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Str(results[0], "/outcome"), "no-serial-number");
  EXPECT_EQ(Str(results[0], "/detail"), "serial 1900 was not sent: its record could not be saved");
  EXPECT_EQ(Str(results[0], "/serial/value"), "1900");  // spent, and listed
  EXPECT_EQ(cli.outText.find("Writing, please wait !"), std::string::npos);
  EXPECT_NE(sim.child.errText.find("data packets 0"), std::string::npos) << sim.child.errText;
  EXPECT_EQ(ReadText(counter), "1901\n");
}

TEST(LineDevices, FilesToBeWrittenAreCheckedBeforeAnythingIsSent) {
  Sim sim = StartSim({"--timeout-s", "30"});
  ASSERT_FALSE(sim.port.empty());
  const std::string image = SmallImage();
  const std::string before = ReadText(image);
  const std::string fifo = Temp("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = CurrentTestDir().Path() + "/";
  const std::string out = Temp("out.txt");
  const std::string counter = Temp("refused-counter");
  std::ofstream(counter) << "5\n";
  const std::string list = Temp("refused-list"), listLink = Temp("refused-list-link");
  std::ofstream(list) << "5\n";
  ASSERT_EQ(symlink(list.c_str(), listLink.c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases{
      {{"--trace", image}, "--trace " + image + " is the same file as --image " + image},
      {{"--report", image}, "is the same file as --image"},
      {{"--trace", fifo}, "is a FIFO"},
      {{"--report", dir}, "is a directory"},
      {{"--trace", sim.port}, "is a terminal or other device"},
      {{"--report", "/dev/tty"}, "is a terminal or other device"},
      {{"--trace", out, "--report", dir + "/./" + out.substr(dir.size())},
       "is the same file as --trace " + out},
      {{"--serial", "1", "--serial-at", "0x2100", "--serial-file", image},
       "--serial-file " + image + " is the same file as --image"},
      {{"--serial-at", "0x2100", "--serial-list", fifo}, "--serial-list " + fifo + " is a FIFO"},
      {{"--serial-at", "0x2100", "--serial-list", out, "--trace", out}, "is the same file as"},
      // The files the numbering writes beside its counter or list.
      {{"--serial", "1", "--serial-at", "0x2100", "--serial-file", counter, "--trace",
        counter + ".new"},
       "--trace " + counter + ".new is the temporary file of --serial-file " + counter},
      {{"--serial-at", "0x2100", "--serial-list", listLink, "--report", list + ".lock"},
       "--report " + list + ".lock is the lock file of --serial-list " + listLink},
      {{"--serial", "1", "--serial-at", "0x2100", "--serial-file", counter, "--report",
        counter + ".new-1-1"},
       "is the temporary file of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv{kCli, "--port", sim.port, "--image", image};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child cli = Child::Start(argv);
    ASSERT_TRUE(cli.Wait(10000)) << "blocked";
    EXPECT_EQ(cli.status, 2) << cli.errText;
    EXPECT_NE(cli.errText.find(c.says), std::string::npos) << cli.errText;
    EXPECT_NE(cli.errText.find("Nothing was sent."), std::string::npos) << cli.errText;
    EXPECT_EQ(cli.outText.find("Reset"), std::string::npos) << cli.outText;
  }
  EXPECT_EQ(ReadText(image), before);
  EXPECT_EQ(ReadText(counter), "5\n");
  // The same device under two names in one gang: refused, both named.
  const std::string link = Temp("second-name");
  ASSERT_EQ(symlink(sim.port.c_str(), link.c_str()), 0);
  const std::string doubled = "/dev//" + sim.port.substr(5);
  for (const std::string& other : {link, doubled}) {
    Child cli = Child::Start({kCli, "--port", sim.port, "--port", other, "--image", image});
    ASSERT_TRUE(cli.Wait(10000));
    EXPECT_EQ(cli.status, 2);
    EXPECT_NE(
        cli.errText.find("--port " + sim.port + " and --port " + other + " are the same device"),
        std::string::npos)
        << cli.errText;
    EXPECT_EQ(cli.outText.find("Reset"), std::string::npos) << cli.outText;
  }
  sim.Stop();
  // Nothing reached the device.
  EXPECT_NE(sim.child.errText.find("bytes received 0"), std::string::npos) << sim.child.errText;
}

}  // namespace
}  // namespace veltra::testing
