// SPDX-License-Identifier: MIT
// Just enough JSON to write one event a line: objects built field by field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::cli {

std::string JsonString(std::string_view text);

class JsonObject {
 public:
  JsonObject& Add(std::string_view key, std::string_view value);
  JsonObject& Add(std::string_view key, const char* value) {
    return Add(key, std::string_view(value));
  }
  JsonObject& Add(std::string_view key, const std::string& value) {
    return Add(key, std::string_view(value));
  }
  JsonObject& Add(std::string_view key, bool value);
  JsonObject& Add(std::string_view key, int value);
  JsonObject& Add(std::string_view key, std::int64_t value);
  JsonObject& Add(std::string_view key, double value);
  JsonObject& Add(std::string_view key, const JsonObject& value);
  // An already formed JSON value (an array, null, ...).
  JsonObject& AddRaw(std::string_view key, std::string_view json);

  std::string Text() const { return "{" + body_ + "}"; }
  bool Empty() const { return body_.empty(); }

 private:
  void Key(std::string_view key);
  std::string body_;
};

std::string JsonArray(const std::vector<std::string>& values);  // each already JSON

}  // namespace veltra::cli
