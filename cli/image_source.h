// The image a Write sends: the built-in one, or a file named on the command line.
#pragma once

#include <string>

#include "engine/image.h"

namespace veltra::cli {

// Empty `path`: the built-in image. False with the message to show in `error`.
bool LoadImage(const std::string& path, TStringList& lines, std::string& error);

}  // namespace veltra::cli
