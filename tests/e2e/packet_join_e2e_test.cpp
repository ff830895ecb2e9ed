// SPDX-License-Identifier: MIT
// --packet-bytes 32 against the simulated bootloader: the same memory in half
// the packets, with an image file, a gang, a loop and numbers, and a device
// that refuses the longer packets told apart from other failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "hex/intel_hex.h"
#include "tests/support/cli_paths.h"
#include "tests/support/process.h"
#include "tests/support/test_dir.h"
#include "tests/support/text_files.h"

namespace veltra::testing {
namespace {

using Json = nlohmann::json;

std::vector<Json> Results(const std::string& out) {
  std::vector<Json> results;
  for (const std::string& line : Lines(out)) {
    const Json e = Json::parse(line, nullptr, false);
    EXPECT_FALSE(e.is_discarded()) << "not JSON: " << line;
    if (!e.is_discarded() && e.value("event", "") == "result") results.push_back(e);
  }
  return results;
}

// A path in the test's own folder, with nothing there yet: a case of a table
// starts from no file at all, whatever the case before it left.
std::string Temp(const std::string& name) {
  const std::string path = TestPath(name);
  std::remove(path.c_str());
  return path;
}

std::map<unsigned, unsigned> DumpWords(const std::string& path) {
  std::map<unsigned, unsigned> words;
  const hex::ReadResult read = hex::ReadRecords(ReadText(path));
  EXPECT_FALSE(read.fault) << path;
  for (const hex::Record& r : read.records)
    if (r.type == hex::kData)
      for (std::size_t i = 0; i + 1 < r.data.size(); i += 2)
        words[r.address / 2u + i / 2] = r.data[i] | r.data[i + 1] << 8;
  return words;
}

TEST(JoinedPackets, TheBuiltInImageGoesInHalfThePacketsAndMemoryEqualsIt) {
  Child sim;
  const std::string port = StartSimulator(sim, {kSim, "--compare", kImage, "--timeout-s", "60"});
  ASSERT_FALSE(port.empty()) << sim.errText;
  Child cli = Child::Start({kCli, "--port", port, "--packet-bytes", "32", "--json"});
  ASSERT_TRUE(cli.Wait(60000)) << cli.errText;
  ASSERT_TRUE(sim.Wait(10000));
  SCOPED_TRACE("stderr:\n" + cli.errText + "\nsim:\n" + sim.errText);
  EXPECT_EQ(cli.status, 0);
  EXPECT_EQ(sim.status, 0);  // the end came and memory equals the image
  EXPECT_NE(sim.errText.find("data packets 512 (good 512,"), std::string::npos);
  const std::vector<Json> results = Results(cli.outText);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("packets", 0), 512);
  EXPECT_EQ(results[0]["image"].value("sent_sha256", "").size(), 64u);
}

TEST(JoinedPackets, AGangInALoopWithAnImageFileAndNumbers) {
  // Words 0-0x1F, each holding its address: two 32-byte windows of two
  // records each; the number's record lands inside the first.
  const std::string image = Temp("image.hex");
  {
    std::string text = ":020000040000FA\n";
    for (unsigned a = 0; a < 0x40; a += 16) {
      std::vector<std::uint8_t> data;
      for (unsigned w = a / 2; w < a / 2 + 8; ++w) data.insert(data.end(), {std::uint8_t(w), 0});
      hex::AppendRecord(text, hex::kData, static_cast<std::uint16_t>(a), data);
    }
    std::ofstream(image, std::ios::binary) << text << ":00000001FF\n";
  }
  std::vector<Child> sims(2);
  std::vector<std::string> ports, prefixes;
  for (int i = 0; i < 2; ++i) {
    prefixes.push_back(Temp("gang" + std::to_string(i) + "-"));
    for (int k = 1; k <= 2; ++k) std::remove((prefixes[i] + std::to_string(k) + ".hex").c_str());
    ports.push_back(
        StartSimulator(sims[i], {kSim, "--timeout-s", "30", "--writes", "2", "--off-after-end",
                                 "1500", "--dump-each", prefixes[i]}));
    ASSERT_FALSE(ports.back().empty());
  }
  Child cli = Child::Start({kCli, "--port", ports[0], "--port", ports[1], "--image", image,
                            "--loop", "--count", "2", "--rearm-gap", "0.5", "--serial", "0x1234",
                            "--serial-at", "0x0005", "--packet-bytes", "32", "--json"});
  ASSERT_TRUE(cli.Wait(60000)) << cli.errText;
  SCOPED_TRACE("stderr:\n" + cli.errText);
  EXPECT_EQ(cli.status, 0);
  const std::vector<Json> results = Results(cli.outText);
  ASSERT_EQ(results.size(), 4u);
  std::set<unsigned> numbers;
  for (const Json& r : results) {
    EXPECT_EQ(r.value("outcome", ""), "written");
    EXPECT_EQ(r.value("packets", 0), 2);
    const int sim = r.value("port", "") == ports[0] ? 0 : 1;
    const std::string dump = prefixes[sim] + std::to_string(r.value("device", 0)) + ".hex";
    const auto words = DumpWords(dump);
    const unsigned number = std::stoul(r["serial"].value("value", "0"));
    numbers.insert(number);
    // le16 in program memory: a RETLW per byte, low byte first.
    for (unsigned w = 0; w < 0x20; ++w) {
      const unsigned expected = w == 5   ? (0x3400 | (number & 0xFF))
                                : w == 6 ? (0x3400 | (number >> 8))
                                         : w;
      EXPECT_EQ(words.count(w) ? words.at(w) : 0x3FFFu, expected) << dump << " word " << w;
    }
  }
  EXPECT_EQ(numbers, (std::set<unsigned>{0x1234, 0x1235, 0x1236, 0x1237}));
  for (Child& s : sims) {
    ASSERT_TRUE(s.Wait(10000));
    EXPECT_EQ(s.status, 0) << s.errText;
  }
}

TEST(JoinedPackets, ADeviceThatRefusesAJoinedPacketIsToldWhy) {
  const std::string refused =
      "the device refused a 32-byte packet; without --packet-bytes it gets 16-byte ones";
  struct Case {
    const char* name;
    std::vector<std::string> simArgs, cliArgs;
    int status;
    std::string cause;  // "" : no word on the option
    int packets;        // the device got, the failed one the last
  };
  const std::vector<Case> cases{
      {"refused", {"--wrong-answer", "2"}, {"--packet-bytes", "32"}, 6, refused, 2},
      // Its E7 came, so it took the packet: its status may simply be late.
      {"half an answer",
       {"--half-answer", "2"},
       {"--packet-bytes", "32"},
       6,
       "that was a joined 32-byte packet; without --packet-bytes it gets 16-byte ones",
       2},
      {"silent",
       {"--no-answer", "2"},
       {"--packet-bytes", "32"},
       5,
       "no answer to a 32-byte packet (a device that takes fewer bytes may not answer one); "
       "without --packet-bytes it gets 16-byte ones",
       2},
      {"refused without the option", {"--wrong-answer", "2"}, {}, 6, "", 2},
      {"a wrong end answer", {"--wrong-end-answer"}, {"--packet-bytes", "32"}, 6, "", 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> simArgs{kSim, "--timeout-s", "30"};
    simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
    Child sim;
    const std::string port = StartSimulator(sim, simArgs);
    ASSERT_FALSE(port.empty()) << sim.errText;
    std::vector<std::string> argv{kCli, "--port", port};
    argv.insert(argv.end(), c.cliArgs.begin(), c.cliArgs.end());
    Child cli = Child::Start(argv);
    ASSERT_TRUE(cli.Wait(60000)) << cli.errText;
    sim.Signal(SIGTERM);
    sim.Wait(5000);
    EXPECT_EQ(cli.status, c.status) << cli.errText;
    if (c.cause.empty()) {
      EXPECT_EQ(cli.errText.find("--packet-bytes"), std::string::npos) << cli.errText;
    } else {
      EXPECT_NE(cli.errText.find("veltra-loader-cli: " + c.cause + "\n"), std::string::npos)
          << cli.errText;
    }
    // Nothing is tried again: the failed packet was the last one sent.
    EXPECT_NE(sim.errText.find("data packets " + std::to_string(c.packets) + " ("),
              std::string::npos)
        << sim.errText;
  }
}

}  // namespace
}  // namespace veltra::testing
