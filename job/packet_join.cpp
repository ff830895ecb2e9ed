// SPDX-License-Identifier: MIT
#include "job/packet_join.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "hex/intel_hex.h"
#include "job/image_gate.h"
#include "protocol/bootloader_protocol.h"
#include "protocol/memory_map.h"

namespace veltra::job {

namespace {

enum class Area { Program, Configuration, Eeprom };

Area AreaOf(std::uint32_t byteAddress) {
  const std::uint32_t word = byteAddress / 2;
  if (word < kConfigStart) return Area::Program;
  if (word < kEepromStart) return Area::Configuration;
  return Area::Eeprom;
}

// A record that may take part in a join: whole words on a word address,
// in memory the device writes.
bool Joinable(const hex::Record& r) {
  return r.type == hex::kData && !r.data.empty() && r.address % 2 == 0 && r.data.size() % 2 == 0 &&
         AreaOf(r.address) != Area::Configuration;
}

// The records gathered for one line so far.
struct Run {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> data;
  JoinedLine origin;
  std::string line;  // the image's own line while the run holds one record

  std::uint32_t End() const { return address + static_cast<std::uint32_t>(data.size()); }
};

}  // namespace

bool JoinRecords(const TStringList& image, std::size_t windowBytes, JoinedImage& out,
                 std::string& error) {
  out = JoinedImage{};
  std::string text;
  std::optional<Run> run;
  const auto emit = [&](const std::string& line, const JoinedLine& origin) {
    text += line + "\n";
    out.origin.push_back(origin);
  };
  const auto flush = [&] {
    if (!run) return;
    if (run->origin.records == 1) {
      emit(run->line, run->origin);
    } else {
      std::string joined;
      hex::AppendRecord(joined, hex::kData, static_cast<std::uint16_t>(run->address), run->data,
                        "");
      emit(joined, run->origin);
    }
    run.reset();
  };
  for (const std::string& line : image) {
    const hex::ReadResult read = hex::ReadRecords(line);
    if (read.fault || read.records.size() != 1 || !Joinable(read.records.front())) {
      flush();
      // Not joined; what it is, the gate below judges.
      emit(line, JoinedLine{});
      continue;
    }
    const hex::Record& r = read.records.front();
    const std::size_t bytes = r.data.size();
    const std::uint32_t last = r.address + static_cast<std::uint32_t>(bytes) - 1;
    if (run && r.address == run->End() && run->address / windowBytes == last / windowBytes &&
        AreaOf(run->address) == AreaOf(last)) {
      run->data.insert(run->data.end(), r.data.begin(), r.data.end());
      run->origin.records += 1;
      run->origin.bytes = run->data.size();
      run->origin.largestPart = std::max(run->origin.largestPart, bytes);
      run->origin.smallestPart = std::min(run->origin.smallestPart, bytes);
      continue;
    }
    flush();
    run = Run{r.address, r.data, JoinedLine{1, bytes, bytes, bytes}, line};
  }
  flush();

  CheckedImage checked;
  if (hex::Fault fault; !CheckImageText(text, checked, fault)) {
    error = "the image joined into " + std::to_string(windowBytes) + "-byte packets, line " +
            std::to_string(fault.line) + ": " + fault.reason;
    return false;
  }
  out.lines = std::move(checked.lines);
  return true;
}

std::string JoinedPacketCause(const JoinedImage& image, const WriteResult& result) {
  if (result.atEndCommand || result.line < 1 ||
      static_cast<std::size_t>(result.line) > image.origin.size())
    return "";
  const JoinedLine& o = image.origin[static_cast<std::size_t>(result.line) - 1];
  if (o.records < 2) return "";
  const std::string size = std::to_string(o.bytes) + "-byte packet";
  const std::string otherwise = "without --packet-bytes it gets " +
                                (o.smallestPart == o.largestPart
                                     ? std::to_string(o.largestPart) + "-byte ones"
                                     : "ones of at most " + std::to_string(o.largestPart) +
                                           " bytes");
  if (result.outcome == WriteOutcome::WrongAnswer) {
    const std::vector<std::uint8_t>& a = result.answer;
    // Our bootloader's first byte says only that the packet came whole; a
    // chip still writing may send its status after the loader gave up. The
    // cause line says so; this one only that the packet was a joined one.
    if (a.size() == 1 && a[0] == kAnsData0) return "that was a joined " + size + "; " + otherwise;
    // A wrong sum is the line's fault, a differing read-back the cell's:
    // neither is the packet's length.
    if (a.size() >= 2 && a[0] == kAnsData0 && (a[1] == 0xE5 || a[1] == 0xE8)) return "";
    return "the device refused a " + size + "; " + otherwise;
  }
  if (result.outcome == WriteOutcome::NoAnswer)
    return "no answer to a " + size + " (a device that takes fewer bytes may not answer one); " +
           otherwise;
  return "";
}

}  // namespace veltra::job
