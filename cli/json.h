// SPDX-License-Identifier: MIT
// The JSON the command line writes: events, report lines and the port list.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace veltra::cli {

// Fields stay in the order they were set, which is the order people read.
using Json = nlohmann::ordered_json;

// `value` as one line of JSON. Texts hold what drivers and devices report, so
// bytes that are no UTF-8 become U+FFFD: the output stays valid JSON and the
// rest of the text is kept.
std::string JsonText(const Json& value);

}  // namespace veltra::cli
