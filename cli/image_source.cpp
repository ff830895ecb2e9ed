#include "cli/image_source.h"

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

}  // namespace veltra::cli
