// SPDX-License-Identifier: MIT
// A port that hands every call on to the port it wraps. A port that watches
// or counts what crosses (the trace's recorder, a benchmark's counter)
// derives from it and overrides only the calls it looks at.
#pragma once

#include <memory>

#include "serial/serial_port.h"

namespace veltra {

class ForwardingPort : public SerialPort {
 public:
  explicit ForwardingPort(std::unique_ptr<SerialPort> inner) : inner_(std::move(inner)) {}

  bool GetCommState(Dcb& dcb) override { return inner_->GetCommState(dcb); }
  bool SetCommState(const Dcb& dcb) override { return inner_->SetCommState(dcb); }
  bool GetCommTimeouts(CommTimeouts& timeouts) override {
    return inner_->GetCommTimeouts(timeouts);
  }
  bool SetCommTimeouts(const CommTimeouts& timeouts) override {
    return inner_->SetCommTimeouts(timeouts);
  }
  bool PurgeComm(std::uint32_t flags) override { return inner_->PurgeComm(flags); }
  bool EscapeCommFunction(EscapeCode code) override { return inner_->EscapeCommFunction(code); }
  bool WriteFile(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override {
    return inner_->WriteFile(data, count, written);
  }
  bool ReadFile(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got) override {
    return inner_->ReadFile(buffer, count, got);
  }
  std::string LostReason() const override { return inner_->LostReason(); }

 protected:
  SerialPort& Inner() { return *inner_; }

 private:
  std::unique_ptr<SerialPort> inner_;
};

}  // namespace veltra
