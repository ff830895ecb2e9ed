// SPDX-License-Identifier: MIT
#include "diagnosis/hello_answers.h"

#include <cstdio>

#include "protocol/bootloader_protocol.h"

namespace veltra {

namespace {

constexpr std::size_t kSampleBytes = 24;
// Enough of what came back to recognise it by, short enough for one line.
constexpr std::size_t kShownBytes = 4;
constexpr std::size_t kShownText = 20;

bool Printable(std::uint8_t b) {
  return (b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n' || b == '\t';
}

std::string Hex(std::uint8_t b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}

std::string Remedy(const std::string& baud) {
  return "check the speed (-b, now " + baud + "), that the bootloader is in the chip, the wiring";
}

}  // namespace

void HelloAnswers::Hello() {
  ++hellos_;
  heardSinceHello_ = false;
}

void HelloAnswers::Heard(const std::uint8_t* data, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (data[i] == kAnsHello) {
      sawAnswer_ = true;
      continue;
    }
    ++total_;
    if (sample_.size() < kSampleBytes) sample_.push_back(data[i]);
    if (!heardSinceHello_) {
      heardSinceHello_ = true;
      ++answeredHellos_;
    }
  }
}

bool HelloAnswers::LooksLikeText() const {
  // An application's chatter: printable, with some letters or digits in it.
  std::size_t alnum = 0;
  for (std::uint8_t b : sample_) {
    if (!Printable(b)) return false;
    if ((b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z')) ++alnum;
  }
  return sample_.size() >= 4 && alnum * 2 >= sample_.size();
}

std::string HelloAnswers::WhatComesBack() const {
  if (LooksLikeText()) {
    std::string text;
    for (std::uint8_t b : sample_) {
      if (text.size() >= kShownText) break;
      text += b == '\r'   ? std::string("\\r")
              : b == '\n' ? std::string("\\n")
                          : std::string(1, static_cast<char>(b));
    }
    return "text (\"" + text + "\")";
  }
  // The distinct bytes in the order they came: a wrong speed turns every
  // hello into the same few.
  std::vector<std::uint8_t> distinct;
  for (std::uint8_t b : sample_) {
    bool seen = false;
    for (std::uint8_t d : distinct) seen = seen || d == b;
    if (!seen) distinct.push_back(b);
  }
  std::string out;
  for (std::size_t i = 0; i < distinct.size() && i < kShownBytes; ++i) {
    if (i) out += ' ';
    out += Hex(distinct[i]);
  }
  if (distinct.size() > kShownBytes) out += " ...";
  return out;
}

std::string HelloAnswers::WhileWaiting(const std::string& baud) const {
  if (!Evident()) return "";
  if (LooksLikeText())
    return "the device sends " + WhatComesBack() +
           ", not EB: an application seems to run instead of the bootloader; " + Remedy(baud);
  return "the device answers " + WhatComesBack() + ", not EB: " + Remedy(baud);
}

std::string HelloAnswers::AtTimeout(const std::string& seconds, const std::string& baud) const {
  const std::string ran = "no answer to the hello in " + seconds + " s (--wait-timeout)";
  // Our bootloader ignores what a wrong speed makes of the hello: silence
  // can be the speed too.
  if (Silent())
    return ran + ": the line stayed silent; check that the device is powered, the speed (-b, now " +
           baud + "), the wiring, the port";
  return ran + ": " + std::to_string(total_) + " other bytes came back (" + WhatComesBack() +
         "), never EB; " + Remedy(baud);
}

namespace {

class HelloWatchPort : public ForwardingPort {
 public:
  HelloWatchPort(std::unique_ptr<SerialPort> inner, HelloAnswers& answers,
                 std::function<bool()> listening)
      : ForwardingPort(std::move(inner)), answers_(answers), listening_(std::move(listening)) {}

  bool WriteFile(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override {
    if (count == 1 && data[0] == kCmdHello && listening_()) answers_.Hello();
    return Inner().WriteFile(data, count, written);
  }
  bool ReadFile(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got) override {
    const bool ok = Inner().ReadFile(buffer, count, got);
    if (got > 0 && listening_()) answers_.Heard(buffer, got);
    return ok;
  }

 private:
  HelloAnswers& answers_;
  std::function<bool()> listening_;
};

}  // namespace

std::unique_ptr<SerialPort> HelloWatchOpener::Open(const std::string& name) {
  std::unique_ptr<SerialPort> port = inner_.Open(name);
  lastError_ = inner_.LastError();
  if (!port) return nullptr;
  return std::make_unique<HelloWatchPort>(std::move(port), answers_, listening_);
}

}  // namespace veltra
