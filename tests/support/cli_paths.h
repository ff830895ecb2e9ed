// SPDX-License-Identifier: MIT
// Where the tests that run the command line find it, the simulated device and
// the image: the build hands the paths over as compile definitions.
#pragma once

#include <string>

namespace veltra::testing {

inline const std::string kSim = VELTRA_BOOTSIM;
inline const std::string kCli = VELTRA_CLI;
inline const std::string kImage = VELTRA_PICPROG_HEX;
inline const std::string kAllOk = "End of writing. All OK !";

}  // namespace veltra::testing
