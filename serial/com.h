// SPDX-License-Identifier: MIT
// Opening and closing the tool's one serial port with its fixed line settings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "serial/open_error.h"
#include "serial/serial_port.h"

namespace veltra {

// The timeouts every open installs; the transfer runs on their read fields.
inline constexpr CommTimeouts kDefaultTimeouts{50, 100, 1000, 20, 1000};

class Com {
 public:
  using ShowMessage = std::function<void(const std::string&)>;

  // `eventChar`: the byte that ends every answer of the far end; as the
  // event character it lets an adapter pass each answer on the moment it is
  // whole. 0 sets none.
  Com(PortOpener& opener, ShowMessage show, std::uint8_t eventChar = 0)
      : opener_(opener), show_(std::move(show)), eventChar_(eventChar) {}

  // Opens `name` unchanged and sets it up: 8N1 at `baudText` (decimal), binary,
  // no flow control, DTR and RTS low, the event character, default timeouts,
  // both buffers purged.
  // On failure it has shown its message and holds no port.
  bool OpenCom(const std::string& name, const std::string& baudText);

  struct SetUpOptions {
    // Keep the DTR and RTS control modes the port reports, so that setting
    // it up moves neither line (OpenCom drops both).
    bool keepModemLines = false;
    // Called after each step that went through, in order.
    std::function<void(ComStep)> stepDone;
  };
  // OpenCom with its options.
  bool SetUp(const std::string& name, const std::string& baudText, const SetUpOptions& options);

  void CloseCom();

  // The step that failed in the last OpenCom, with the opener's reason; set
  // before the message is shown. Empty after a success.
  const std::optional<PortFailure>& LastFailure() const { return lastFailure_; }

  // The open port, or nullptr.
  std::unique_ptr<SerialPort> PortHandle;

 private:
  bool Fail(const std::string& name, ComStep step, const char* message);

  PortOpener& opener_;
  ShowMessage show_;
  std::uint8_t eventChar_;
  std::optional<PortFailure> lastFailure_;
};

}  // namespace veltra
