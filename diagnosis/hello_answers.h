// SPDX-License-Identifier: MIT
// What came back to the hellos of a wait for the power-on. A wait that gets
// bytes other than EB is not a device that is off: a wrong speed, an
// application running instead of the bootloader or crossed wires answer
// with something, and each wants another remedy than switching it on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serial/forwarding_port.h"
#include "serial/serial_port.h"

namespace veltra {

class HelloAnswers {
 public:
  void Reset() { *this = HelloAnswers{}; }
  void Hello();  // a hello went out
  void Heard(const std::uint8_t* data, std::size_t count);

  bool Silent() const { return total_ == 0; }
  // Hellos that got some other bytes back, and none an EB: after a few a
  // stray byte of the power-on is ruled out.
  bool Evident() const { return answeredHellos_ >= kEvidentHellos && !sawAnswer_; }

  // Said once while the wait goes on; "" until Evident().
  std::string WhileWaiting(const std::string& baud) const;
  // Why a wait that ran out ended: silence or which bytes.
  std::string AtTimeout(const std::string& seconds, const std::string& baud) const;

  static constexpr int kEvidentHellos = 3;

 private:
  // "00", "00 F8", or the text an application prints.
  std::string WhatComesBack() const;
  bool LooksLikeText() const;

  int hellos_ = 0;
  int answeredHellos_ = 0;
  bool heardSinceHello_ = false;
  bool sawAnswer_ = false;
  std::size_t total_ = 0;
  std::vector<std::uint8_t> sample_;  // the first bytes heard
};

// Hands what crosses the port during the wait to `answers`: `listening`
// says when the wait runs.
class HelloWatchOpener : public PortOpener {
 public:
  HelloWatchOpener(PortOpener& inner, HelloAnswers& answers, std::function<bool()> listening)
      : inner_(inner), answers_(answers), listening_(std::move(listening)) {}
  std::unique_ptr<SerialPort> Open(const std::string& name) override;

 private:
  PortOpener& inner_;
  HelloAnswers& answers_;
  std::function<bool()> listening_;
};

}  // namespace veltra
