// SPDX-License-Identifier: MIT
#include "cli/json.h"

namespace veltra::cli {

std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace veltra::cli
