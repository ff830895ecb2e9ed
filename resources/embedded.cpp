// SPDX-License-Identifier: MIT
#include "resources/embedded.h"

#include <cstddef>

namespace veltra {

namespace embedded {
extern const unsigned char picprog_data[];
extern const std::size_t picprog_size;
}  // namespace embedded

std::optional<std::string> EmbeddedResources::Find(const std::string& name) {
  if (name == kImageResourceName)
    return std::string(reinterpret_cast<const char*>(embedded::picprog_data),
                       embedded::picprog_size);
  return std::nullopt;
}

}  // namespace veltra
