// SPDX-License-Identifier: MIT
// Port names that reach a serial port over the network: rfc2217://HOST:PORT
// (a Telnet COM Port Control server: line settings, purge, DTR and RTS) and
// socket://HOST:PORT (the bytes alone, over plain TCP).
#pragma once

#include <string>

namespace veltra {

enum class NetScheme { Rfc2217, RawSocket };

struct NetName {
  NetScheme scheme = NetScheme::Rfc2217;
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  std::string port;  // decimal, 1 to 65535
  // "HOST:PORT" as typed, brackets and all.
  std::string Endpoint() const;
  friend bool operator==(const NetName&, const NetName&) = default;
};

// Whether `name` begins with one of the two schemes (in any case); such a
// name never means a local device.
bool IsNetName(const std::string& name);
bool IsRawSocketName(const std::string& name);

// False, with the reason, when `name` is not SCHEME://HOST:PORT.
bool ParseNetName(const std::string& name, NetName& out, std::string& error);

}  // namespace veltra
