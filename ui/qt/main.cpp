// SPDX-License-Identifier: MIT
// veltra-loader: the window, on Linux and macOS.
#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
    "  -h, --help   print this text and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Qt's own options, such as -platform NAME, are accepted as well. Without a\n"
    "display the window cannot start: it says so in one line (exit status 1).\n"
    "A command line it cannot take ends with exit status 2.\n";

// Qt's own options (QGuiApplication, QApplication), which QApplication
// takes out of the arguments itself: the parser only has to let them by.
// Each with whether it takes a value.
const std::pair<const char*, bool> kQtOptions[] = {
    {"platform", true},
    {"platformpluginpath", true},
    {"platformtheme", true},
    {"plugin", true},
    {"qwindowgeometry", true},
    {"qwindowicon", true},
    {"qwindowtitle", true},
    {"display", true},
    {"geometry", true},
    {"style", true},
    {"stylesheet", true},
    {"session", true},
    {"name", true},
    {"title", true},
    {"reverse", false},
    {"widgetcount", false},
    {"nograb", false},
    {"dograb", false},
    {"sync", false},
    {"qmljsdebugger", true},
};

constexpr const char* kTryHelp = "Try 'veltra-loader --help'.\n";

// Reads the command line before QApplication exists: it would refuse to
// start without a display, and neither --help nor --version needs one.
// Returns the exit status when the command line ends the run.
std::optional<int> ReadCommandLine(int argc, char** argv, std::string& port) {
  QStringList args;
  for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  // -platform offscreen as Qt takes it, not as -p -l -a ...
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
  const QCommandLineOption version(QStringLiteral("version"));
  parser.addOption(help);
  parser.addOption(version);
  for (const auto& [name, takesValue] : kQtOptions) {
    QCommandLineOption qt(QString::fromLatin1(name));
    if (takesValue) qt.setValueName(QStringLiteral("VALUE"));
    qt.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(qt);
  }
  parser.addPositionalArgument(QStringLiteral("PORT"), QString(), QStringLiteral("[PORT]"));
  if (!parser.parse(args)) {
    std::fprintf(stderr, "veltra-loader: %s\n%s", parser.errorText().toLocal8Bit().constData(),
                 kTryHelp);
    return 2;
  }
  if (parser.isSet(help)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (parser.isSet(version)) {
    std::printf("veltra-loader %s\n", veltra::kVersion);
    return 0;
  }
  const QStringList ports = parser.positionalArguments();
  if (ports.size() > 1) {
    std::fprintf(stderr, "veltra-loader: only one PORT may be given\n%s", kTryHelp);
    return 2;
  }
  if (!ports.isEmpty()) port = ports.front().toStdString();
  return std::nullopt;
}

// Until the window's platform has started: Qt's own account of a display it
// cannot reach is a page of plugin names and an abort; the person at the
// desk needs one line and a status that says it did not start.
bool g_starting = true;
void StartupMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (g_starting && type == QtFatalMsg) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "veltra-loader: no display could be opened (%s%s)\n",
                 display && *display ? "DISPLAY=" : "DISPLAY is not set",
                 display && *display ? display : "");
    std::fflush(stderr);
    std::_Exit(1);
  }
  // The warnings that lead up to it say the same at length.
  if (g_starting && context.category && std::string_view(context.category).rfind("qt.qpa", 0) == 0)
    return;
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  std::string first;
  if (const auto status = ReadCommandLine(argc, argv, first)) return *status;
  const veltra::PortName port = veltra::ParsePortName(first);
  if (port.IsUsb() && !port.fault.empty()) {
    std::fprintf(stderr, "veltra-loader: %s\n%s", port.fault.c_str(), kTryHelp);
    return 2;
  }
  qInstallMessageHandler(StartupMessages);
  QApplication app(argc, argv);
  g_starting = false;
  qInstallMessageHandler(nullptr);
  // The application title. It is deliberately not also made the display
  // name: Qt would then append " — Loader" to the window's caption.
  QApplication::setApplicationName(QString::fromLatin1(veltra::kApplicationTitle));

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
