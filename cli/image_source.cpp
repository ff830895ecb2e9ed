#include "cli/image_source.h"

#include <fstream>
#include <sstream>

#include "cli/image_gate.h"
#include "resources/embedded.h"

namespace veltra::cli {

bool LoadImage(const std::string& path, TStringList& lines, std::string& error,
               std::string* note) {
  if (note) note->clear();
  if (!path.empty()) {
    CheckedImage image;
    if (!LoadCheckedImageFile(path, image, error)) {
      error += "\nNothing was sent.";
      return false;
    }
    lines = std::move(image.lines);
    if (note && image.configRecords > 0) {
      *note = path + ": " + std::to_string(image.configRecords) +
              (image.configRecords == 1 ? " record" : " records") +
              " of the configuration area left out: the loader never writes it.";
    }
    return true;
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
