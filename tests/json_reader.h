// SPDX-License-Identifier: MIT
// A strict reader of one JSON text, for tests that check what the programs
// print: any deviation from the grammar makes it fail.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace veltra::testing {

struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  bool Has(const std::string& key) const { return fields.count(key) > 0; }
  const Json& operator[](const std::string& key) const {
    static const Json none;
    auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
  }
};

class JsonReader {
 public:
  // False when `text` is not exactly one JSON value (blanks around allowed).
  static bool Parse(const std::string& text, Json& out) {
    JsonReader r(text);
    r.Blank();
    if (!r.Value(out, 0)) return false;
    r.Blank();
    return r.at_ == text.size();
  }

 private:
  explicit JsonReader(const std::string& t) : t_(t) {}
  void Blank() {
    while (at_ < t_.size() &&
           (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r'))
      ++at_;
  }
  bool Eat(const char* word) {
    const std::string w(word);
    if (t_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool String(std::string& out) {
    if (at_ >= t_.size() || t_[at_] != '"') return false;
    ++at_;
    while (at_ < t_.size()) {
      const char c = t_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= t_.size()) return false;
      const char e = t_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (at_ + 4 > t_.size()) return false;
          const std::string hex = t_.substr(at_, 4);
          for (char h : hex)
            if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
          const long v = std::strtol(hex.c_str(), nullptr, 16);
          if (v >= 0x80) return false;  // the programs escape only ASCII controls
          out += static_cast<char>(v);
          at_ += 4;
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool Number(double& out) {
    const std::size_t start = at_;
    if (at_ < t_.size() && t_[at_] == '-') ++at_;
    if (at_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[at_]))) return false;
    if (t_[at_] == '0' && at_ + 1 < t_.size() &&
        std::isdigit(static_cast<unsigned char>(t_[at_ + 1])))
      return false;
    while (at_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[at_]))) ++at_;
    if (at_ < t_.size() && t_[at_] == '.') {
      ++at_;
      if (at_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[at_]))) return false;
      while (at_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[at_]))) ++at_;
    }
    if (at_ < t_.size() && (t_[at_] == 'e' || t_[at_] == 'E')) {
      ++at_;
      if (at_ < t_.size() && (t_[at_] == '+' || t_[at_] == '-')) ++at_;
      if (at_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[at_]))) return false;
      while (at_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[at_]))) ++at_;
    }
    out = std::strtod(t_.substr(start, at_ - start).c_str(), nullptr);
    return true;
  }
  bool Value(Json& v, int depth) {
    if (depth > 32 || at_ >= t_.size()) return false;
    const char c = t_[at_];
    if (c == '{') {
      v.kind = Json::Kind::Object;
      ++at_;
      Blank();
      if (at_ < t_.size() && t_[at_] == '}') return ++at_, true;
      for (;;) {
        Blank();
        std::string key;
        if (!String(key) || v.fields.count(key)) return false;
        Blank();
        if (!Eat(":")) return false;
        Blank();
        if (!Value(v.fields[key], depth + 1)) return false;
        Blank();
        if (Eat("}")) return true;
        if (!Eat(",")) return false;
      }
    }
    if (c == '[') {
      v.kind = Json::Kind::Array;
      ++at_;
      Blank();
      if (at_ < t_.size() && t_[at_] == ']') return ++at_, true;
      for (;;) {
        Blank();
        v.items.emplace_back();
        if (!Value(v.items.back(), depth + 1)) return false;
        Blank();
        if (Eat("]")) return true;
        if (!Eat(",")) return false;
      }
    }
    if (c == '"') return v.kind = Json::Kind::String, String(v.text);
    if (Eat("true")) return v.kind = Json::Kind::Bool, v.boolean = true, true;
    if (Eat("false")) return v.kind = Json::Kind::Bool, true;
    if (Eat("null")) return true;
    v.kind = Json::Kind::Number;
    return Number(v.number);
  }

  const std::string& t_;
  std::size_t at_ = 0;
};

}  // namespace veltra::testing
