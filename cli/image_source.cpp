#include "cli/image_source.h"

#include <fstream>
#include <sstream>

#include "resources/embedded.h"

namespace veltra::cli {

bool LoadImage(const std::string& path, TStringList& lines, std::string& error) {
  if (!path.empty()) {
    if (LoadImageFile(path, lines, error)) return true;
    error += "\nNothing was sent.";
    return false;
  }
  EmbeddedResources resources;
  return LoadImageResource(resources, kImageResourceName, lines, error);
}

std::string ImageBytes(const std::string& path) {
  if (path.empty()) {
    EmbeddedResources resources;
    return resources.Find(kImageResourceName).value_or("");
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace veltra::cli
