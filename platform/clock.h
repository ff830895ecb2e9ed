// SPDX-License-Identifier: MIT
// The one clock that every wait, deadline and answer time of the tool is
// measured on: monotonic, so that a change of the wall clock moves none.
#pragma once

#include <chrono>

namespace veltra {

using Clock = std::chrono::steady_clock;

}  // namespace veltra
