// SPDX-License-Identifier: MIT
// The image a Write sends: the built-in one, or a file named on the command line.
#pragma once

#include <string>

#include "engine/image.h"

namespace veltra::job {

// Empty `path`: the built-in image. False with the message to show in `error`.
// A file must pass the strict check of cli/image_gate.h; `note` then says
// what of it will not be sent (empty when all of it will). `bytes` receives
// the text the lines were split from, as it was read: what its SHA-256 is of.
bool LoadImage(const std::string& path, TStringList& lines, std::string& error,
               std::string* note = nullptr, std::string* bytes = nullptr);

}  // namespace veltra::job
