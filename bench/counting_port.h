// SPDX-License-Identifier: MIT
// The benchmarks' port: counts every byte that crosses it, either way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "serial/forwarding_port.h"
#include "serial/serial_port.h"

namespace veltra::bench {

class CountingPort : public ForwardingPort {
 public:
  using ForwardingPort::ForwardingPort;
  bool WriteFile(const std::uint8_t* d, std::uint32_t n, std::uint32_t& w) override {
    const bool ok = Inner().WriteFile(d, n, w);
    bytes += w;
    return ok;
  }
  bool ReadFile(std::uint8_t* b, std::uint32_t n, std::uint32_t& g) override {
    const bool ok = Inner().ReadFile(b, n, g);
    bytes += g;
    return ok;
  }
  static inline std::uint64_t bytes = 0;
};

// Opens through `inner` and counts what crosses each port it opens.
class CountingOpener : public PortOpener {
 public:
  explicit CountingOpener(std::unique_ptr<PortOpener> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<SerialPort> Open(const std::string& name) override {
    auto port = inner_->Open(name);
    lastError_ = inner_->LastError();
    if (!port) return nullptr;
    return std::make_unique<CountingPort>(std::move(port));
  }

 private:
  std::unique_ptr<PortOpener> inner_;
};

}  // namespace veltra::bench
