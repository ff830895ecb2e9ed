// SPDX-License-Identifier: MIT
#include "job/image_source.h"

#include "job/image_gate.h"
#include "resources/embedded.h"

namespace veltra::job {

bool LoadImage(const std::string& path, TStringList& lines, std::string& error, std::string* note,
               std::string* bytes) {
  if (note) note->clear();
  if (!path.empty()) {
    CheckedImage image;
    if (!LoadCheckedImageFile(path, image, error)) {
      error += "\nNothing was sent.";
      return false;
    }
    lines = std::move(image.lines);
    if (bytes) *bytes = std::move(image.text);
    if (note && image.configRecords > 0) {
      *note = path + ": " + std::to_string(image.configRecords) +
              (image.configRecords == 1 ? " record" : " records") +
              " of the configuration area left out: the loader never writes it.";
    }
    return true;
  }
  EmbeddedResources resources;
  if (!LoadImageResource(resources, kImageResourceName, lines, error)) return false;
  if (bytes) *bytes = resources.Find(kImageResourceName).value_or("");
  return true;
}

}  // namespace veltra::job
