// SPDX-License-Identifier: MIT
// veltra-loader.exe: the window, on plain Win32.
#include "ports/port_list.h"
#include "resources/embedded.h"
#include "serial/serial_port.h"
#include "serial/win_port.h"
#include "ui/main_form.h"
#include "ui/win32/win32_view.h"

namespace veltra {

int RunLoader(HINSTANCE instance, int showCommand) {
  // The window scales itself to the screen's resolution; without this Windows
  // would report 96 pixels per inch and stretch the finished bitmap instead.
  SetProcessDPIAware();

  WinPortOpener opener;
  EmbeddedResources resources;
  Win32MainFormView view(instance);
  TMainForm form(view, opener, resources, DefaultPortItems());
  if (!view.Create(form)) {
    MessageBoxA(nullptr, "The window could not be created.", kApplicationTitle,
                MB_OK | MB_ICONERROR);
    return 1;
  }
  // The ports above COM12 come and go with their adapters: the list reads
  // them again, through the same table the command line lists them with.
  view.SetPortSource([] { return ListPorts(SystemKernel32()); });
  form.FormCreate();
  view.Show(showCommand);
  return view.Run();
}

}  // namespace veltra

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
  return veltra::RunLoader(instance, showCommand);
}
