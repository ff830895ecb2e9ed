// SPDX-License-Identifier: MIT
#include "ui/port_label.h"

#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>

namespace veltra {

namespace {

namespace fs = std::filesystem;

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// HOST:PORT of a network port name, without the options some clients put
// after it ("?logging=debug") or a trailing path.
std::optional<std::string> NetworkAddress(const std::string& name) {
  for (const std::string scheme : {"rfc2217://", "socket://"}) {
    if (!StartsWithNoCase(name, scheme)) continue;
    const std::string rest = name.substr(scheme.size());
    return rest.substr(0, rest.find_first_of("/?"));
  }
  return std::nullopt;
}

// Where `path` ends, links followed as far as they lead. A link whose node
// is gone (an adapter being unplugged) still names that node.
fs::path Follow(fs::path path) {
  std::error_code ec;
  for (int hops = 0; hops < 40; ++hops) {
    // Resolves every part that exists; the rest is joined on as written.
    const fs::path at = fs::weakly_canonical(path, ec);
    if (ec) return path.lexically_normal();
    if (!fs::is_symlink(at, ec)) return at;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) return at;
    path = target.is_absolute() ? target : at.parent_path() / target;
  }
  return path.lexically_normal();  // a loop of links: as far as it went
}

}  // namespace

std::string ShortPortName(const std::string& name, const std::string& dev) {
  if (const auto address = NetworkAddress(name)) return *address;
  const fs::path path(name);
  if (!path.is_absolute()) return name;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(dev, ec);
  if (ec) root = fs::path(dev).lexically_normal();
  const fs::path relative = Follow(path).lexically_relative(root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return name;
  return relative.generic_string();
}

std::string PortEntryText(const PortInfo& port, const std::string& dev) {
  std::string extra;
  const std::string shown = ShortPortName(port.name, dev);
  if (!EndsWith(port.name, shown)) extra = shown;
  if (!port.product.empty()) extra += (extra.empty() ? "" : ", ") + port.product;
  return extra.empty() ? port.name : port.name + " (" + extra + ")";
}

std::string TypedPortName(const std::string& text, const std::string& dev) {
  if (text.empty() || text.front() == '/' || text.front() == '.' ||
      text.find("://") != std::string::npos)
    return text;
  return (fs::path(dev) / text).generic_string();
}

}  // namespace veltra
