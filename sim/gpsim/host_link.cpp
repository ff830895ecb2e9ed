// SPDX-License-Identifier: MIT
#include "sim/gpsim/host_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/tty_speed.h"

namespace veltra::gpsim {

namespace {

constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                       kSe = 240;
constexpr std::uint8_t kBinary = 0, kSga = 3, kComPort = 44;

std::runtime_error sys_error(const std::string &what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// A write to a descriptor that is not blocking: what the peer cannot take
// now is lost, as on a line with no flow control.
void write_all(int fd, const std::uint8_t *data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

// ---------------------------------------------------------------- pty

PtyLink::PtyLink(const std::string &link_path, unsigned baud) : link_(link_path) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0) throw sys_error("posix_openpt");
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw sys_error("grantpt");
  const char *name = ::ptsname(master_);
  if (!name) throw sys_error("ptsname");
  slave_ = name;
  slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave_fd_ < 0) throw sys_error("open " + slave_);
  termios t{};
  ::tcgetattr(slave_fd_, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave_fd_, TCSANOW, &t);
  // The speed the line has until the host sets its own.
  sim::SetTtySpeed(slave_fd_, baud);
  if (!link_.empty()) {
    ::unlink(link_.c_str());
    if (::symlink(name, link_.c_str()) != 0) throw sys_error("symlink " + link_);
  }
}

PtyLink::~PtyLink() {
  if (!link_.empty()) ::unlink(link_.c_str());
  if (slave_fd_ >= 0) ::close(slave_fd_);
  if (master_ >= 0) ::close(master_);
}

void PtyLink::fds(std::vector<int> &out) const { out.push_back(master_); }

void PtyLink::service(std::vector<std::uint8_t> &to_device, LinkEvents &events) {
  std::size_t before = to_device.size();
  std::uint8_t buf[512];
  for (;;) {
    ssize_t r = ::read(master_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    to_device.insert(to_device.end(), buf, buf + r);
  }
  // The client sets its speed before it sends; between sends a look now and
  // then is enough.
  if (to_device.size() != before || ++calls_ % 64 == 0) {
    unsigned baud = sim::TtySpeed(slave_fd_);
    if (baud != 0 && baud != last_baud_) {
      last_baud_ = baud;
      events.host_baud(baud);
    }
  }
}

void PtyLink::send(const std::uint8_t *data, std::size_t n) { write_all(master_, data, n); }

// ---------------------------------------------------------------- telnet codec

void Rfc2217Codec::reset() { *this = Rfc2217Codec(); }

void Rfc2217Codec::greeting(std::vector<std::uint8_t> &out) {
  // Binary both ways, no go-ahead; the client opens the COM port option.
  for (std::uint8_t opt : {kBinary, kSga}) {
    out.insert(out.end(), {kIac, kWill, opt, kIac, kDo, opt});
    will_sent_[opt] = true;
    do_sent_[opt] = true;
  }
}

void Rfc2217Codec::escape(const std::uint8_t *data, std::size_t n, std::vector<std::uint8_t> &out) {
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(data[i]);
    if (data[i] == kIac) out.push_back(kIac);
  }
}

// Each side answers only a change of state, so two ends never echo each
// other forever.
void Rfc2217Codec::option(std::uint8_t verb, std::uint8_t opt, std::vector<std::uint8_t> &reply) {
  switch (verb) {
    case kWill:
      if (opt == kBinary || opt == kSga || opt == kComPort) {
        if (!do_sent_[opt]) reply.insert(reply.end(), {kIac, kDo, opt});
        do_sent_[opt] = true;
      } else {
        reply.insert(reply.end(), {kIac, kDont, opt});
      }
      break;
    case kWont:
      if (do_sent_[opt]) reply.insert(reply.end(), {kIac, kDont, opt});
      do_sent_[opt] = false;
      break;
    case kDo:
      if (opt == kBinary || opt == kSga) {
        if (!will_sent_[opt]) reply.insert(reply.end(), {kIac, kWill, opt});
        will_sent_[opt] = true;
      } else {
        reply.insert(reply.end(), {kIac, kWont, opt});
      }
      break;
    default:  // DONT
      if (will_sent_[opt]) reply.insert(reply.end(), {kIac, kWont, opt});
      will_sent_[opt] = false;
      break;
  }
}

void Rfc2217Codec::subnegotiation(std::vector<std::uint8_t> &reply, LinkEvents &events) {
  if (sub_.size() < 2 || sub_[0] != kComPort) return;
  std::uint8_t cmd = sub_[1];
  const std::uint8_t *arg = sub_.data() + 2;
  std::size_t argn = sub_.size() - 2;
  auto answer = [&](std::initializer_list<std::uint8_t> value) {
    reply.insert(reply.end(), {kIac, kSb, kComPort, static_cast<std::uint8_t>(cmd + 100)});
    for (std::uint8_t b : value) {
      reply.push_back(b);
      if (b == kIac) reply.push_back(kIac);
    }
    reply.insert(reply.end(), {kIac, kSe});
  };
  switch (cmd) {
    case 0:  // signature
      reply.insert(reply.end(), {kIac, kSb, kComPort, 100});
      for (char c : std::string("veltra gpsim bridge"))
        reply.push_back(static_cast<std::uint8_t>(c));
      reply.insert(reply.end(), {kIac, kSe});
      break;
    case 1:  // baud rate
      if (argn >= 4) {
        std::uint32_t b = (std::uint32_t{arg[0]} << 24) | (std::uint32_t{arg[1]} << 16) |
                          (std::uint32_t{arg[2]} << 8) | arg[3];
        if (b != 0) {
          baud_ = b;
          events.host_baud(b);
        }
      }
      answer({static_cast<std::uint8_t>(baud_ >> 24), static_cast<std::uint8_t>(baud_ >> 16),
              static_cast<std::uint8_t>(baud_ >> 8), static_cast<std::uint8_t>(baud_)});
      break;
    case 2:
      if (argn >= 1 && arg[0] != 0) datasize_ = arg[0];
      answer({datasize_});
      break;
    case 3:
      if (argn >= 1 && arg[0] != 0) parity_ = arg[0];
      answer({parity_});
      break;
    case 4:
      if (argn >= 1 && arg[0] != 0) stopsize_ = arg[0];
      answer({stopsize_});
      break;
    case 5: {  // control: flow, break, DTR, RTS
      std::uint8_t v = argn >= 1 ? arg[0] : 0;
      switch (v) {
        case 0: v = 1; break;  // no flow control, whatever was asked
        case 7: v = dtr_ ? 8 : 9; break;
        case 8:
          dtr_ = true;
          events.host_dtr(true);
          break;
        case 9:
          dtr_ = false;
          events.host_dtr(false);
          break;
        case 10: v = rts_ ? 11 : 12; break;
        case 11:
          rts_ = true;
          events.host_rts(true);
          break;
        case 12:
          rts_ = false;
          events.host_rts(false);
          break;
        default: break;
      }
      answer({v});
      break;
    }
    case 6:
    case 7:
    case 10:
    case 11: answer({argn >= 1 ? arg[0] : std::uint8_t{0}}); break;
    case 8:
    case 9:  // flow suspend, resume: nothing to hold back here
      reply.insert(reply.end(),
                   {kIac, kSb, kComPort, static_cast<std::uint8_t>(cmd + 100), kIac, kSe});
      break;
    case 12:  // purge: 1 what the server received, 2 what it has to send, 3 both
      if (argn >= 1 && (arg[0] == 1 || arg[0] == 3)) events.host_purge_to_device();
      answer({argn >= 1 ? arg[0] : std::uint8_t{0}});
      break;
    default: events.note("unknown COM port command " + std::to_string(cmd)); break;
  }
}

void Rfc2217Codec::feed(const std::uint8_t *data, std::size_t n,
                        std::vector<std::uint8_t> &to_device, std::vector<std::uint8_t> &reply,
                        LinkEvents &events) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = data[i];
    switch (state_) {
      case State::Data:
        if (b == kIac)
          state_ = State::Iac;
        else
          to_device.push_back(b);
        break;
      case State::Iac:
        if (b == kIac) {
          to_device.push_back(kIac);
          state_ = State::Data;
        } else if (b == kSb) {
          sub_.clear();
          state_ = State::Sub;
        } else if (b >= kWill && b <= kDont) {
          verb_ = b;
          state_ = State::Verb;
        } else {
          state_ = State::Data;  // NOP, GA and the like carry nothing here
        }
        break;
      case State::Verb:
        option(verb_, b, reply);
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == kIac)
          state_ = State::SubIac;
        else if (sub_.size() < 64)
          sub_.push_back(b);
        break;
      case State::SubIac:
        if (b == kSe) {
          subnegotiation(reply, events);
          state_ = State::Data;
        } else {
          if (sub_.size() < 64) sub_.push_back(b);  // IAC IAC inside a subnegotiation
          state_ = State::Sub;
        }
        break;
    }
  }
}

// ---------------------------------------------------------------- TCP server

Rfc2217Link::Rfc2217Link(unsigned port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw sys_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    throw sys_error("bind 127.0.0.1:" + std::to_string(port));
  if (::listen(listen_fd_, 1) != 0) throw sys_error("listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Rfc2217Link::~Rfc2217Link() {
  if (client_ >= 0) ::close(client_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void Rfc2217Link::fds(std::vector<int> &out) const {
  out.push_back(client_ >= 0 ? client_ : listen_fd_);
}

void Rfc2217Link::drop_client(LinkEvents &events) {
  ::close(client_);
  client_ = -1;
  // A port that is closed lets its modem lines fall.
  events.host_rts(false);
  events.host_dtr(false);
  events.note("disconnect");
}

void Rfc2217Link::service(std::vector<std::uint8_t> &to_device, LinkEvents &events) {
  if (client_ < 0) {
    client_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client_ < 0) return;
    int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    codec_.reset();
    std::vector<std::uint8_t> hello;
    codec_.greeting(hello);
    write_all(client_, hello.data(), hello.size());
    events.note("connect");
  }
  std::uint8_t buf[512];
  std::vector<std::uint8_t> reply;
  for (;;) {
    ssize_t r = ::read(client_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      drop_client(events);
      return;
    }
    if (r < 0) break;
    codec_.feed(buf, static_cast<std::size_t>(r), to_device, reply, events);
  }
  if (!reply.empty()) write_all(client_, reply.data(), reply.size());
}

void Rfc2217Link::send(const std::uint8_t *data, std::size_t n) {
  if (client_ < 0) return;  // nobody listens: the bytes go nowhere, as on a bare line
  std::vector<std::uint8_t> out;
  Rfc2217Codec::escape(data, n, out);
  write_all(client_, out.data(), out.size());
}

}  // namespace veltra::gpsim
