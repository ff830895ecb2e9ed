// SPDX-License-Identifier: MIT
// The firmware image: Intel HEX text, one record per line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltra {

using TStringList = std::vector<std::string>;

// Splits text into lines as the window has always loaded its image: CR, LF
// and CR LF each end one line; a line end at the very end adds no empty
// entry; text after the last line end is a last entry; a NUL ends the text.
TStringList SplitLines(std::string_view text);

// Where named resources come from: the executable's own (embedded data on
// POSIX, RCDATA on Windows) or a test's.
class ResourceSource {
 public:
  virtual ~ResourceSource() = default;
  virtual std::optional<std::string> Find(const std::string& name) = 0;
};

inline constexpr const char* kImageResourceName = "PICPROG";

// Loads the named image resource into `lines`. On failure returns false and
// puts the text of the error ("Resource PICPROG not found.") into `error`.
bool LoadImageResource(ResourceSource& source, const std::string& name, TStringList& lines,
                       std::string& error);

// Reads an Intel HEX file for the command line. Refuses a file that cannot be
// read or is not text, with a message that says which.
bool LoadImageFile(const std::string& path, TStringList& lines, std::string& error);

}  // namespace veltra
