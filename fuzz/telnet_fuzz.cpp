// SPDX-License-Identifier: MIT
// What an RFC 2217 server may send, fed to the Telnet codec between the
// client's own requests. Two ways of reading the input:
//  - raw: any bytes in any chunks, with purges and option offers between
//    them; the codec must neither crash nor hand out more bytes than came;
//  - built: the input chooses data bytes, option commands, NOPs and
//    sub-negotiations (of any content, escaped as Telnet wants), encoded
//    here and cut into chunks at the input's choice; then exactly the data
//    bytes must come out, none of a command's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "serial/net/telnet.h"

namespace {

using veltra::Clock;
using namespace veltra::telnet;

struct Input {
  const std::uint8_t* p;
  std::size_t left;
  bool Empty() const { return left == 0; }
  std::uint8_t Next() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
};

void Feed(Codec& codec, const Bytes& wire, Input& in, Clock::time_point& now, Bytes& data) {
  std::size_t at = 0;
  while (at < wire.size()) {
    const std::size_t chunk = 1 + in.Next() % 16;
    const std::size_t n = chunk < wire.size() - at ? chunk : wire.size() - at;
    codec.Take(wire.data() + at, n, now, data);
    codec.TakeReplies();
    at += n;
    now += std::chrono::milliseconds(1);
  }
}

void Raw(Input in) {
  Codec codec(true);
  Clock::time_point now{};
  codec.Offer();
  Bytes data;
  std::size_t fed = 0;
  while (!in.Empty()) {
    const std::uint8_t op = in.Next();
    if (op < 16) {
      codec.PurgeSent(op & 1, now, 1000);
    } else if (op < 24) {
      now += std::chrono::milliseconds(op * 100);
      codec.Expire(now, data);
    } else {
      const std::size_t n = op % 32 < in.left ? op % 32 : in.left;
      codec.Take(in.p, n, now, data);
      codec.TakeReplies();
      in.p += n;
      in.left -= n;
      fed += n;
    }
    if (data.size() > fed) std::abort();
  }
}

void Built(Input in) {
  Codec codec(true);
  Clock::time_point now{};
  Bytes wire, expected, data;
  while (!in.Empty()) {
    const std::uint8_t kind = in.Next() % 5;
    const std::uint8_t b = in.Next();
    switch (kind) {
      case 0:
      case 1:
        expected.push_back(b);
        EncodeData(&b, 1, true, wire);
        break;
      case 2:  // WILL, WONT, DO or DONT of any option
        wire.insert(wire.end(), {kIac, static_cast<std::uint8_t>(kWill + b % 4), in.Next()});
        break;
      case 3:  // a command of one byte: NOP, GA, DM, ... (not SB, SE or IAC)
        wire.insert(wire.end(), {kIac, static_cast<std::uint8_t>(kSe + 1 + b % 9)});
        break;
      case 4: {  // a sub-negotiation of any content
        Bytes body;
        for (std::uint8_t n = b % 12; n > 0; --n) body.push_back(in.Next());
        wire.insert(wire.end(), {kIac, kSb});
        EncodeData(body.data(), body.size(), true, wire);
        wire.insert(wire.end(), {kIac, kSe});
        break;
      }
    }
  }
  Feed(codec, wire, in, now, data);
  if (data != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Input in{data + 1, size - 1};
  if (data[0] & 1)
    Built(in);
  else
    Raw(in);
  return 0;
}
