// SPDX-License-Identifier: MIT
// What tells the device that left from what comes back under its name: the
// node's owner (another user's terminal is never it), then the USB identity.
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ports/port_select.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;

PortIdentity Usb(const std::string& serial, const std::string& place,
                 std::optional<unsigned long> owner) {
  PortIdentity id;
  id.present = true;
  id.vid = "0403";
  id.pid = "6001";
  id.serial = serial;
  id.place = place;
  id.owner = owner;
  return id;
}

PortIdentity Terminal(std::optional<unsigned long> owner) {
  PortIdentity id;
  id.present = true;
  id.owner = owner;
  return id;
}

std::string NoUser() {
  for (unsigned long uid = 54321;; ++uid)
    if (!getpwuid(static_cast<uid_t>(uid))) return std::to_string(uid);
}

TEST(PortIdentity, AnotherOwnersNodeIsNeverTheDeviceThatLeft) {
  const unsigned long other = std::stoul(NoUser());
  const struct {
    const char* name;
    PortIdentity before, now;
    bool same;
    std::string said;  // WhatCameBack when not the same
  } cases[] = {
      {"a pty, same owner", Terminal(1000), Terminal(1000), true, ""},
      {"a pty given to another user", Terminal(1000), Terminal(other), false,
       "a terminal that belongs to user " + std::to_string(other) + ", not to "},
      {"no owner known before", Terminal(std::nullopt), Terminal(other), true, ""},
      {"the same adapter", Usb("A5", "1-2:1.0", 0), Usb("A5", "1-2:1.0", 0), true, ""},
      {"the same adapter, its node another user's", Usb("A5", "1-2:1.0", 0),
       Usb("A5", "1-2:1.0", other), false, "a terminal that belongs to user "},
      {"another adapter", Usb("A5", "1-2:1.0", 0), Usb("B7", "1-2:1.0", 0), false,
       "0403:6001 B7, not 0403:6001 A5"},
      {"another socket, no serial", Usb("", "1-2:1.0", 0), Usb("", "1-3:1.0", 0), false,
       "0403:6001 without a serial number, not 0403:6001 without a serial number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameDevice(c.before, c.now), c.same);
    if (!c.same) {
      const std::string said = WhatCameBack(c.before, c.now);
      EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    }
  }
  if (const passwd* root = getpwuid(0); root && std::string(root->pw_name) == "root") {
    EXPECT_EQ(WhatCameBack(Terminal(0), Terminal(other)), "a terminal that belongs to user " +
                                                              std::to_string(other) +
                                                              ", not to user root as before");
  }
}

TEST(PortIdentity, TheOwnerIsReadFromTheNodeTheNameEndsAt) {
  std::string pattern = ::testing::TempDir() + "veltra-port-identity-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "ttyX").put('\0');
  fs::create_symlink(dir / "ttyX", dir / "link");
  const PortSource source{dir.string()};  // a tree with no ports: a name without USB identity
  const PortIdentity mine = IdentifyPort((dir / "link").string(), source);
  EXPECT_TRUE(mine.present);
  EXPECT_FALSE(mine.Known());
  EXPECT_EQ(mine.owner, std::optional<unsigned long>(geteuid()));
  EXPECT_FALSE(IdentifyPort((dir / "missing").string(), source).owner.has_value());
  if (geteuid() == 0) {
    const unsigned long other = std::stoul(NoUser());
    ASSERT_EQ(chown((dir / "ttyX").c_str(), static_cast<uid_t>(other), 0), 0);
    const PortIdentity now = IdentifyPort((dir / "link").string(), source);
    EXPECT_EQ(now.owner, std::optional<unsigned long>(other));
    EXPECT_FALSE(SameDevice(mine, now));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace veltra
