// veltra-loader: the window, on Linux and macOS.
#include <QApplication>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "resources/embedded.h"
#include "serial/serial_port.h"
#include "ui/main_form.h"
#include "ui/qt/main_form_view.h"

namespace {

// Developer aid, not a setting: a simulated device lives on a pseudo-terminal
// that no port listing finds, so VELTRA_EXTRA_PORT=/dev/pts/N puts that path
// first in the port list, where the window picks it at start.
std::vector<std::string> PortItems() {
  std::vector<std::string> items = veltra::DefaultPortItems();
  const char* extra = std::getenv("VELTRA_EXTRA_PORT");
  if (extra && *extra) {
    items.erase(std::remove(items.begin(), items.end(), std::string(extra)), items.end());
    items.insert(items.begin(), extra);
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The application title. It is deliberately not also made the display
  // name: Qt would then append " — Loader" to the window's caption.
  QApplication::setApplicationName(QString::fromLatin1(veltra::kApplicationTitle));

  std::unique_ptr<veltra::PortOpener> opener = veltra::MakePortOpener();
  veltra::EmbeddedResources resources;
  veltra::QtMainFormView view;
  veltra::TMainForm form(view, *opener, resources, PortItems());
  view.SetForm(&form);
  form.FormCreate();
  view.show();
  const int status = QApplication::exec();
  view.SetForm(nullptr);
  return status;
}
