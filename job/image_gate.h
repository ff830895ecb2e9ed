// SPDX-License-Identifier: MIT
// The command line's check of an image file before a byte of it is sent.
// Files named with --image come from users and other tools; the engine walks
// records the lenient way the device has always been fed, so anything it
// would place wrongly, drop or half send is refused here, whole file first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/image.h"
#include "hex/intel_hex.h"

namespace veltra::job {

// Larger than any image of this device could be (about 46 KB is full).
inline constexpr std::size_t kMaxImageFileBytes = 4u << 20;

struct CheckedImage {
  // The records again, one line each, exactly as the engine will walk them.
  TStringList lines;
  std::size_t dataRecords = 0;
  // Records of the configuration area: accepted, but never sent.
  std::size_t configRecords = 0;
  std::size_t eepromRecords = 0;
  // The file's bytes as they were read and checked: what a result's SHA-256
  // names, so that it cannot describe a file changed since.
  std::string text;
};

// Checks Intel HEX text: false, with its 1-based line and why in `fault`,
// when it is no image the device can hold.
bool CheckImageText(std::string_view text, CheckedImage& image, hex::Fault& fault);

// Reads `path` and checks it. A FIFO, a device, a directory or a file larger
// than kMaxImageFileBytes is refused at once, without blocking and without
// reading it whole. On failure `error` holds "PATH:LINE: reason" (or
// "PATH: reason" when no line is to blame).
bool LoadCheckedImageFile(const std::string& path, CheckedImage& image, std::string& error);

}  // namespace veltra::job
