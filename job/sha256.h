// SPDX-License-Identifier: MIT
// SHA-256 of a byte string, as lower-case hex: how a result names the image
// it wrote, so that a line controller can tell one build from another.
#pragma once

#include <string>
#include <string_view>

namespace veltra::job {

std::string Sha256Hex(std::string_view data);

}  // namespace veltra::job
