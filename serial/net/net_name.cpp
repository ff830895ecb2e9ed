// SPDX-License-Identifier: MIT
#include "serial/net/net_name.h"

#include <algorithm>
#include <cctype>

namespace veltra {

namespace {

constexpr char kRfc2217[] = "rfc2217://";
constexpr char kSocket[] = "socket://";

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsHostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string NetName::Endpoint() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

bool IsNetName(const std::string& name) {
  return StartsWithNoCase(name, kRfc2217) || StartsWithNoCase(name, kSocket);
}

bool IsRawSocketName(const std::string& name) { return StartsWithNoCase(name, kSocket); }

bool ParseNetName(const std::string& name, NetName& out, std::string& error) {
  const auto bad = [&](const std::string& why) {
    error = why +
            "; expected rfc2217://HOST:PORT or socket://HOST:PORT (HOST a name, an IPv4 "
            "address or an IPv6 address in brackets, PORT 1 to 65535)";
    return false;
  };
  std::string rest;
  if (StartsWithNoCase(name, kRfc2217)) {
    out.scheme = NetScheme::Rfc2217;
    rest = name.substr(sizeof kRfc2217 - 1);
  } else if (StartsWithNoCase(name, kSocket)) {
    out.scheme = NetScheme::RawSocket;
    rest = name.substr(sizeof kSocket - 1);
  } else {
    return bad("no rfc2217:// or socket:// in front");
  }
  std::string host, port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return bad("the IPv6 address has no closing bracket");
    host = rest.substr(1, close - 1);
    // A link-local address may carry its zone: fe80::1%eth0.
    const std::string address = host.substr(0, host.find('%'));
    const std::string zone = host.find('%') == std::string::npos ? "x"
                                                                 : host.substr(host.find('%') + 1);
    if (address.find(':') == std::string::npos ||
        !std::all_of(address.begin(), address.end(),
                     [](char c) {
                       return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
                     }) ||
        zone.empty() || !std::all_of(zone.begin(), zone.end(), IsHostChar))
      return bad("'" + host + "' is no IPv6 address");
    if (close + 1 >= rest.size() || rest[close + 1] != ':') return bad("no :PORT after the host");
    port = rest.substr(close + 2);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) return bad("no :PORT after the host");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string::npos)
      return bad("an IPv6 address goes in brackets, [" + host + "]");
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar))
      return bad("'" + host + "' is no host name or address");
  }
  if (!AllDigits(port) || port.size() > 5 || std::stoul(port) == 0 || std::stoul(port) > 65535)
    return bad("'" + port + "' is no TCP port");
  out.host = host;
  out.port = std::to_string(std::stoul(port));
  return true;
}

}  // namespace veltra
