// SPDX-License-Identifier: MIT
#include "cli/ports.h"

#include <algorithm>
#include <cstdio>

#include "cli/json.h"
#include "ports/port_list.h"

namespace veltra::cli {

namespace {

// Unknown is "-"; in a field that must stay one word a blank becomes '_',
// and nothing a device reports may move the cursor or start a new line.
std::string Field(const std::string& text, bool oneWord) {
  if (text.empty()) return "-";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F)
      out += '?';
    else if (oneWord && c == ' ')
      out += '_';
    else
      out += c;
  }
  return out;
}

std::string Description(const PortInfo& p) {
  if (!p.friendlyName.empty()) return p.friendlyName;
  std::string s = p.manufacturer;
  if (!p.product.empty()) s += (s.empty() ? "" : " ") + p.product;
  return s;
}

// Unknown is null.
Json OrNull(const std::string& s) { return s.empty() ? Json() : Json(s); }

}  // namespace

std::string PortListText(const std::vector<PortInfo>& ports) {
  std::vector<std::vector<std::string>> rows;
  for (const PortInfo& p : ports)
    rows.push_back({Field(p.name, false), Field(p.device, false),
                    p.vid.empty() ? "-" : Field(p.vid + ":" + p.pid, true), Field(p.serial, true),
                    Field(p.driver, true), Field(Description(p), false)});
  std::vector<std::size_t> width(6, 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string PortListJson(const std::vector<PortInfo>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const PortInfo& p = ports[i];
    const Json o = {{"name", OrNull(p.name)},
                    {"device", OrNull(p.device)},
                    {"vid", OrNull(p.vid)},
                    {"pid", OrNull(p.pid)},
                    {"serial", OrNull(p.serial)},
                    {"interface", OrNull(p.interfaceNumber)},
                    {"manufacturer", OrNull(p.manufacturer)},
                    {"product", OrNull(p.product)},
                    {"driver", OrNull(p.driver)},
                    {"friendly_name", OrNull(p.friendlyName)}};
    out += (i == 0 ? "\n  " : ",\n  ") + JsonText(o);
  }
  return out + (ports.empty() ? "]\n" : "\n]\n");
}

int PrintPortList(bool json, const PortSource& source) {
  const std::vector<PortInfo> ports = ListPortsFrom(source);
  const std::string text = json ? PortListJson(ports) : PortListText(ports);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  if (ports.empty() && !json) std::fprintf(stderr, "veltra-loader-cli: no serial port found\n");
  return 0;
}

PortReady PreparePort(const PortName& value, double waitSeconds, const PortSource& source,
                      const std::function<bool()>& cancelled, std::string& port,
                      std::string* reason) {
  if (waitSeconds > 0) {
    switch (WaitForPort(value, waitSeconds, source, cancelled)) {
      case WaitOutcome::kPresent: break;
      case WaitOutcome::kCancelled: return PortReady::kCancelled;
      case WaitOutcome::kTimedOut: {
        std::string error;
        if (!value.IsUsb() || ResolvePort(value, ListPortsFrom(source), port, error))
          error = value.given + " did not appear";
        char waited[48];
        std::snprintf(waited, sizeof waited, " (waited %g s)", waitSeconds);
        error += waited;
        std::fprintf(stderr, "veltra-loader-cli: %s\n", error.c_str());
        if (reason) *reason = error;
        return PortReady::kFailed;
      }
    }
  }
  std::string error;
  const std::vector<PortInfo> ports = value.IsUsb() ? ListPortsFrom(source)
                                                    : std::vector<PortInfo>{};
  if (!ResolvePort(value, ports, port, error)) {
    std::fprintf(stderr, "veltra-loader-cli: %s\n", error.c_str());
    if (reason) *reason = error;
    return PortReady::kFailed;
  }
  return PortReady::kReady;
}

}  // namespace veltra::cli
