// SPDX-License-Identifier: MIT
// The few socket calls a port over the network makes, replaceable as the
// termios and kernel32 calls of the other backends are, so that a test can
// play a resolver that fails, a host that never answers or a server at the
// other end of a socket pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace veltra {

// A connected stream socket: a descriptor, or a SOCKET on Windows.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// One address a name resolved to, as the system's sockaddr.
struct SocketAddress {
  std::vector<std::uint8_t> raw;
  std::string text;  // "127.0.0.1", "::1"
};

enum class ConnectResult {
  Connected,
  Refused,   // the host said no one listens on that port
  TimedOut,  // no answer within the time given
  Failed,    // any other reason (no route, no network, ...), told in `error`
};

struct SocketApi {
  // The TCP addresses of host:port, in the resolver's order; false with the
  // resolver's words when the name does not resolve.
  bool (*Resolve)(const std::string& host, const std::string& port, std::vector<SocketAddress>& out,
                  std::string& error);
  // A connection to `address`, waiting at most `timeoutMs`; the socket is
  // non-blocking and sends small writes at once (no Nagle delay).
  ConnectResult (*Connect)(const SocketAddress& address, int timeoutMs, SocketHandle& out,
                           std::string& error);
  // send(): the count taken, or -1 (`wouldBlock` then tells a full buffer
  // from a broken connection). Never raises SIGPIPE.
  long (*Send)(SocketHandle socket, const std::uint8_t* data, std::size_t count, bool& wouldBlock);
  // recv(): the count read, 0 once the peer has closed, -1 on an error
  // (`wouldBlock`: nothing there yet).
  long (*Receive)(SocketHandle socket, std::uint8_t* buffer, std::size_t count, bool& wouldBlock);
  // Blocks until the socket can be read (or written, with `write`), has
  // failed or was closed by the peer, or `timeoutMs` passed (-1: no limit).
  // 1 ready, 0 timed out, -1 the wait itself failed.
  int (*Wait)(SocketHandle socket, bool write, int timeoutMs);
  void (*Close)(SocketHandle socket);
};

// The system's own.
const SocketApi& SystemSocketApi();

}  // namespace veltra
