// The image a Write sends: the built-in one, or a file named on the command line.
#pragma once

#include <string>

#include "engine/image.h"

namespace veltra::cli {

// Empty `path`: the built-in image. False with the message to show in `error`.
// A file must pass the strict check of cli/image_gate.h; `note` then says
// what of it will not be sent (empty when all of it will).
bool LoadImage(const std::string& path, TStringList& lines, std::string& error,
               std::string* note = nullptr);

// The bytes the image was read from, as they are: what its SHA-256 is of.
std::string ImageBytes(const std::string& path);

}  // namespace veltra::cli
