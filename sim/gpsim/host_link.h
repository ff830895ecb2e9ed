// SPDX-License-Identifier: MIT
// The host side of the simulated chip's serial line: a pseudo-terminal, or a
// TCP server on 127.0.0.1 that speaks the telnet COM port control option
// (RFC 2217) so that a client can set the line speed and drive RTS and DTR.
// Nothing here knows the simulator; the module in bridge.cpp polls these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltra::gpsim {

// What a host link tells the simulated device about, besides data bytes.
struct LinkEvents {
  virtual ~LinkEvents() = default;
  virtual void host_baud(unsigned baud) = 0;
  virtual void host_rts(bool raised) = 0;
  virtual void host_dtr(bool raised) = 0;
  // The host asked to drop what it sent and the device has not yet taken.
  virtual void host_purge_to_device() = 0;
  virtual void note(const std::string &text) = 0;
};

class HostLink {
 public:
  virtual ~HostLink() = default;
  // Descriptors to wait on (readable) for traffic from the host.
  virtual void fds(std::vector<int> &out) const = 0;
  // Takes what the host sent (after a poll or without one); data bytes meant
  // for the device are appended to `to_device`.
  virtual void service(std::vector<std::uint8_t> &to_device, LinkEvents &events) = 0;
  // Bytes the device sent, on their way to the host.
  virtual void send(const std::uint8_t *data, std::size_t n) = 0;
};

// A pseudo-terminal whose slave name is published as a symbolic link at
// `link_path`. The slave stays open here, so a client that closes and
// reopens it finds the line as it left it.
class PtyLink : public HostLink {
 public:
  // `baud`: the speed the pseudo-terminal has until the host sets one.
  PtyLink(const std::string &link_path, unsigned baud);
  ~PtyLink() override;
  const std::string &slave_name() const { return slave_; }
  void fds(std::vector<int> &out) const override;
  void service(std::vector<std::uint8_t> &to_device, LinkEvents &events) override;
  void send(const std::uint8_t *data, std::size_t n) override;

 private:
  int master_ = -1;
  int slave_fd_ = -1;
  std::string slave_;
  std::string link_;
  unsigned last_baud_ = 0;
  unsigned calls_ = 0;
};

// The telnet side of the COM port option, kept apart from the socket so that
// the byte stream can be checked without one.
class Rfc2217Codec {
 public:
  // Feeds bytes received from the client. Data bytes go to `to_device`,
  // answers the server owes the client go to `reply`.
  void feed(const std::uint8_t *data, std::size_t n, std::vector<std::uint8_t> &to_device,
            std::vector<std::uint8_t> &reply, LinkEvents &events);
  // Escapes device bytes for the client (0xFF is doubled).
  static void escape(const std::uint8_t *data, std::size_t n, std::vector<std::uint8_t> &out);
  // What a fresh connection offers the client.
  void greeting(std::vector<std::uint8_t> &out);
  void reset();

 private:
  void option(std::uint8_t verb, std::uint8_t opt, std::vector<std::uint8_t> &reply);
  void subnegotiation(std::vector<std::uint8_t> &reply, LinkEvents &events);

  enum class State { Data, Iac, Verb, Sub, SubIac };
  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> sub_;
  std::uint32_t baud_ = 19200;
  std::uint8_t datasize_ = 8, parity_ = 1, stopsize_ = 1;
  bool dtr_ = false, rts_ = false;
  bool do_sent_[256] = {};
  bool will_sent_[256] = {};
};

class Rfc2217Link : public HostLink {
 public:
  // Listens on 127.0.0.1:port (0: a free port, see port()).
  explicit Rfc2217Link(unsigned port);
  ~Rfc2217Link() override;
  unsigned port() const { return port_; }
  void fds(std::vector<int> &out) const override;
  void service(std::vector<std::uint8_t> &to_device, LinkEvents &events) override;
  void send(const std::uint8_t *data, std::size_t n) override;

 private:
  void drop_client(LinkEvents &events);
  int listen_fd_ = -1;
  int client_ = -1;
  unsigned port_ = 0;
  Rfc2217Codec codec_;
};

}  // namespace veltra::gpsim
