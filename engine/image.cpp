// SPDX-License-Identifier: MIT
#include "engine/image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace veltra {

TStringList SplitLines(std::string_view text) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  TStringList lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      ++i;
      if (c == '\r' && i < text.size() && text[i] == '\n') ++i;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

bool LoadImageResource(ResourceSource& source, const std::string& name, TStringList& lines,
                       std::string& error) {
  std::optional<std::string> text = source.Find(name);
  if (!text) {
    error = "Resource " + name + " not found.";
    return false;
  }
  lines = SplitLines(*text);
  return true;
}

bool LoadImageFile(const std::string& path, TStringList& lines, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "Cannot read the image file \"" + path + "\": " + std::strerror(errno) + ".";
    return false;
  }
  std::string text;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  const int readError = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (readError != 0) {
    error = "Cannot read the image file \"" + path + "\": " + std::strerror(readError) + ".";
    return false;
  }
  if (text.empty()) {
    error = "The image file \"" + path + "\" is empty.";
    return false;
  }
  // Intel HEX is plain ASCII. Anything else is the wrong file, and splitting
  // it into "lines" would only produce confusing record errors later.
  for (unsigned char c : text) {
    const bool ok = (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t';
    if (!ok) {
      error = "The image file \"" + path + "\" is not a text file.";
      return false;
    }
  }
  lines = SplitLines(text);
  return true;
}

}  // namespace veltra
