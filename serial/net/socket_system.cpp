// SPDX-License-Identifier: MIT
// The socket table over BSD sockets, or over Winsock on Windows.
#include "platform/clock.h"
#include "serial/net/socket_api.h"

#include <chrono>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace veltra {

namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr Native kInvalid = INVALID_SOCKET;
int LastError() { return WSAGetLastError(); }
bool WouldBlock(int e) { return e == WSAEWOULDBLOCK; }
bool InProgress(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
bool IsRefused(int e) { return e == WSAECONNREFUSED; }
void CloseNative(Native s) { closesocket(s); }
std::string ErrorText(int e) {
  char text[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(e), 0, text, sizeof text, nullptr);
  while (n > 0 &&
         (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.'))
    --n;
  return std::string(text, n);
}
// Winsock must be started once per process before its first call; it stays
// up until the process ends.
bool Started() {
  static const bool ok = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}
// select() rather than WSAPoll(): only select() tells of a connection that
// failed (in its exception set) on every Windows version.
int PollOne(Native s, short events, int timeoutMs) {
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if (events & POLLIN) FD_SET(s, &readable);
  if (events & POLLOUT) FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int r = select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &limit);
  if (r <= 0) return r < 0 ? -1 : 0;
  return FD_ISSET(s, &failed) ? POLLERR : events;
}
#else
using Native = int;
constexpr Native kInvalid = -1;
int LastError() { return errno; }
bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
bool InProgress(int e) { return e == EINPROGRESS; }
bool IsRefused(int e) { return e == ECONNREFUSED; }
void CloseNative(Native s) { close(s); }
std::string ErrorText(int e) { return std::strerror(e); }
bool Started() { return true; }
int PollOne(Native s, short events, int timeoutMs) {
  for (;;) {
    pollfd p{s, events, 0};
    const int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;  // the caller's deadline is the caller's
    return r < 0 ? -1 : r == 0 ? 0 : p.revents;
  }
}
#endif

Native ToNative(SocketHandle s) { return static_cast<Native>(s); }

bool SystemResolve(const std::string& host, const std::string& port,
                   std::vector<SocketAddress>& out, std::string& error) {
  out.clear();
  if (!Started()) {
    error = "the network is not available (" + ErrorText(LastError()) + ")";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (r != 0) {
#ifdef _WIN32
    error = ErrorText(r);
#else
    error = r == EAI_SYSTEM ? ErrorText(errno) : gai_strerror(r);
#endif
    return false;
  }
  for (const addrinfo* a = found; a; a = a->ai_next) {
    SocketAddress address;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(a->ai_addr);
    address.raw.assign(bytes, bytes + a->ai_addrlen);
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = a->ai_family == AF_INET6
                            ? static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
                            : &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (inet_ntop(a->ai_family, where, text, sizeof text)) address.text = text;
    out.push_back(std::move(address));
  }
  freeaddrinfo(found);
  if (out.empty()) error = "no address";
  return !out.empty();
}

ConnectResult SystemConnect(const SocketAddress& address, int timeoutMs, SocketHandle& out,
                            std::string& error) {
  out = kNoSocket;
  if (!Started() || address.raw.size() < sizeof(sockaddr)) {
    error = "no usable address";
    return ConnectResult::Failed;
  }
  const auto* sa = reinterpret_cast<const sockaddr*>(address.raw.data());
#ifdef _WIN32
  Native s = WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_NO_HANDLE_INHERIT);
  u_long nonBlocking = 1;
  if (s != kInvalid && ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    CloseNative(s);
    s = kInvalid;
  }
#else
  Native s = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
#endif
  if (s == kInvalid) {
    error = ErrorText(LastError());
    return ConnectResult::Failed;
  }
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
#if defined(SO_NOSIGPIPE)
  setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  const auto fail = [&](int e) {
    CloseNative(s);
    error = ErrorText(e);
    return IsRefused(e) ? ConnectResult::Refused : ConnectResult::Failed;
  };
  if (connect(s, sa, static_cast<int>(address.raw.size())) != 0) {
    const int e = LastError();
    if (!InProgress(e)) return fail(e);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int r = left <= 0 ? 0 : PollOne(s, POLLOUT, static_cast<int>(left));
      if (r == 0) {
        CloseNative(s);
        error = "no answer within " + std::to_string(timeoutMs / 1000) + " s";
        return ConnectResult::TimedOut;
      }
      if (r < 0) return fail(LastError());
      break;
    }
    int soError = 0;
#ifdef _WIN32
    int length = sizeof soError;
#else
    socklen_t length = sizeof soError;
#endif
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) != 0)
      return fail(LastError());
    if (soError != 0) return fail(soError);
  }
  out = static_cast<SocketHandle>(s);
  return ConnectResult::Connected;
}

long SystemSend(SocketHandle socket, const std::uint8_t* data, std::size_t count,
                bool& wouldBlock) {
  wouldBlock = false;
#ifdef _WIN32
  const int n = send(ToNative(socket), reinterpret_cast<const char*>(data), static_cast<int>(count),
                     0);
#else
#if defined(MSG_NOSIGNAL)
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  ssize_t n;
  do {
    n = send(ToNative(socket), data, count, kFlags);
  } while (n < 0 && errno == EINTR);
#endif
  if (n < 0) wouldBlock = WouldBlock(LastError());
  return static_cast<long>(n);
}

long SystemReceive(SocketHandle socket, std::uint8_t* buffer, std::size_t count, bool& wouldBlock) {
  wouldBlock = false;
#ifdef _WIN32
  const int n = recv(ToNative(socket), reinterpret_cast<char*>(buffer), static_cast<int>(count), 0);
#else
  ssize_t n;
  do {
    n = recv(ToNative(socket), buffer, count, 0);
  } while (n < 0 && errno == EINTR);
#if defined(TCP_QUICKACK)
  // Acknowledge at once. A server that holds a small send back until its
  // last one is acknowledged (Nagle's rule, on unless it turned it off)
  // would otherwise wait out the delayed acknowledgement, some 40 ms, for
  // every answer that follows one of its own short replies.
  const int one = 1;
  setsockopt(ToNative(socket), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
#endif
  if (n < 0) wouldBlock = WouldBlock(LastError());
  return static_cast<long>(n);
}

int SystemWait(SocketHandle socket, bool write, int timeoutMs) {
  const int r = PollOne(ToNative(socket), write ? POLLOUT : POLLIN, timeoutMs);
  return r < 0 ? -1 : r == 0 ? 0 : 1;
}

void SystemClose(SocketHandle socket) { CloseNative(ToNative(socket)); }

}  // namespace

const SocketApi& SystemSocketApi() {
  static const SocketApi api{SystemResolve, SystemConnect, SystemSend,
                             SystemReceive, SystemWait,    SystemClose};
  return api;
}

}  // namespace veltra
