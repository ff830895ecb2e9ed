// SPDX-License-Identifier: MIT
// The resources built into this executable (the firmware image), found by name.
#pragma once

#include "engine/image.h"

namespace veltra {

// The resources this executable carries, found by name ("PICPROG").
class EmbeddedResources : public ResourceSource {
 public:
  std::optional<std::string> Find(const std::string& name) override;
};

}  // namespace veltra
