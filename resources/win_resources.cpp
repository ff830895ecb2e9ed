// SPDX-License-Identifier: MIT
// On Windows the image is an RCDATA resource of the executable itself (see
// veltra.rc), so the CLI and the window each carry their own copy.
#include "resources/embedded.h"

#include "platform/windows_api.h"

namespace veltra {

std::optional<std::string> EmbeddedResources::Find(const std::string& name) {
  // nullptr: the module that started the process, i.e. this executable.
  HMODULE self = GetModuleHandleA(nullptr);
  HRSRC info = FindResourceA(self, name.c_str(), RT_RCDATA);
  if (!info) return std::nullopt;
  HGLOBAL loaded = LoadResource(self, info);
  if (!loaded) return std::nullopt;
  const void* data = LockResource(loaded);
  const DWORD size = SizeofResource(self, info);
  if (!data && size != 0) return std::nullopt;
  return std::string(static_cast<const char*>(data), size);
}

}  // namespace veltra
