// SPDX-License-Identifier: MIT
// veltra-loader: the window, on Linux and macOS.
#include <QApplication>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ports/port_select.h"
#include "resources/embedded.h"
#include "serial/openers.h"
#include "serial/serial_port.h"
#include "ui/main_form.h"
#include "ui/qt/main_form_view.h"
#include "veltra_version.h"

namespace {

constexpr const char* kUsage =
    "Usage: veltra-loader [OPTION]... [PORT]\n"
    "The window that writes the built-in firmware image into a device through the\n"
    "bootloader on its serial line. Pick the port (or type a device path, or\n"
    "rfc2217://HOST:PORT for one over the network, and press Enter), press Write\n"
    "and switch the device on when the status line asks for it;\n"
    "Cancel stops the wait or the transfer. No settings are kept: every start\n"
    "begins at 19200 baud, EEPROM records included.\n"
    "\n"
    "PORT, a device path such as /dev/ttyUSB0 or a port over the network\n"
    "(rfc2217://HOST:PORT through an RFC 2217 server such as ser2net, or\n"
    "socket://HOST:PORT, plain TCP without the reset pulse), comes first in the\n"
    "port list and is picked at the start. A selector usb:VID:PID[:SERIAL]\n"
    "(usb:0403:6001) names the adapter's port wherever it is plugged in. The list\n"
    "is read again each time it is opened. The closed list shows the device node\n"
    "the port leads to (ttyUSB0, pts/3), the open list each port's whole name with\n"
    "its node and product.\n"
    "\n"
    "  --help       print this text and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Qt's own options, such as -platform NAME, are accepted as well.\n";

// Answered before QApplication exists: it would refuse to start without a
// display, and neither answer needs one.
bool AnsweredWithoutWindow(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("veltra-loader %s\n", veltra::kVersion);
      return true;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AnsweredWithoutWindow(argc, argv)) return 0;
  QApplication app(argc, argv);
  // The application title. It is deliberately not also made the display
  // name: Qt would then append " — Loader" to the window's caption.
  QApplication::setApplicationName(QString::fromLatin1(veltra::kApplicationTitle));

  // Qt has taken its own options out by now.
  std::string first;
  for (const QString& arg : QCoreApplication::arguments().mid(1)) {
    if (arg.startsWith(QLatin1Char('-'))) continue;
    if (!first.empty()) {
      std::fputs("veltra-loader: only one PORT may be given\n", stderr);
      return 2;
    }
    first = arg.toStdString();
  }
  const veltra::PortName port = veltra::ParsePortName(first);
  if (port.IsUsb() && !port.fault.empty()) {
    std::fprintf(stderr, "veltra-loader: %s\n", port.fault.c_str());
    return 2;
  }
  const auto listPorts = veltra::PortsWithFirst(port, [] { return veltra::ListPortInfo(); });

  std::unique_ptr<veltra::PortOpener> opener = veltra::MakePortOpener();
  veltra::EmbeddedResources resources;
  veltra::QtMainFormView view;
  const std::vector<veltra::PortInfo> ports = listPorts();
  view.SetPortSource(listPorts, ports);
  std::string waiting;
  veltra::TMainForm form(view, *opener, resources, veltra::StartPortNames(port, ports, waiting));
  view.SetForm(&form);
  form.FormCreate();
  if (!waiting.empty()) view.SetStatusText(waiting);
  view.show();
  const int status = QApplication::exec();
  view.SetForm(nullptr);
  return status;
}
