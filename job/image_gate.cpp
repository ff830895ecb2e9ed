// SPDX-License-Identifier: MIT
#include "job/image_gate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/bootloader_protocol.h"
#include "protocol/memory_map.h"

#ifdef _WIN32
#include <filesystem>
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veltra::job {
namespace {

constexpr std::uint32_t kEepromLimit = kEepromEnd;

std::string Hex(unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, value);
  return buf;
}

const char* AreaName(std::uint32_t word) {
  if (word < kConfigStart) return "program memory";
  if (word < kEepromStart) return "the configuration area";
  if (word < kEepromLimit) return "the EEPROM data area";
  return "no memory of the device";
}

std::optional<std::string> CheckAddressRecord(const hex::Record& r, std::size_t dataBytes) {
  const std::string type = Hex(r.type, 2);
  if (r.data.size() != dataBytes)
    return "record type " + type + " must hold " + std::to_string(dataBytes) + " data bytes";
  if (r.address != 0) return "record type " + type + " must have address 0000";
  return std::nullopt;
}

// What the records so far put into each word of program memory and EEPROM,
// and on which line: the device keeps only the last value a word is sent.
struct WordsSeen {
  std::vector<std::size_t> line = std::vector<std::size_t>(kEepromLimit, 0);  // 0: none yet
  std::vector<std::uint16_t> value = std::vector<std::uint16_t>(kEepromLimit, 0);
};

// Why the record's words cannot be held as the file gives them, or nothing.
// Configuration words are never sent, so their values are not the device's.
std::optional<std::string> CheckWordValues(const hex::Record& r, std::uint32_t first,
                                           WordsSeen& seen) {
  if (first >= kConfigStart && first < kEepromStart) return std::nullopt;
  const bool eeprom = first >= kEepromStart;
  // The device keeps 14 bits of a program word and 8 of an EEPROM byte.
  const unsigned limit = eeprom ? 0xFF : 0x3FFF;
  for (std::size_t k = 0; 2 * k < r.data.size(); ++k) {
    const std::uint32_t word = first + static_cast<std::uint32_t>(k);
    const auto value = static_cast<std::uint16_t>(r.data[2 * k] | r.data[2 * k + 1] << 8);
    if (value > limit)
      return std::string(eeprom ? "EEPROM word " : "program word ") + Hex(word, 4) + " is " +
             Hex(value, 4) + ": the device keeps " + (eeprom ? "8" : "14") + " bits (at most " +
             Hex(limit, 4) + ")";
    if (seen.line[word] != 0 && seen.value[word] != value)
      return "word " + Hex(word, 4) + " is " + Hex(value, 4) + " here but " +
             Hex(seen.value[word], 4) + " on line " + std::to_string(seen.line[word]) +
             ": the device would keep only the last";
    seen.line[word] = r.line;
    seen.value[word] = value;
  }
  return std::nullopt;
}

// Why the data record cannot be written where it says, or nothing.
std::optional<std::string> CheckDataRecord(const hex::Record& r, CheckedImage& image,
                                           WordsSeen& seen) {
  if (r.address % 2 != 0)
    return "odd byte address " + Hex(r.address, 4) + ": the device takes whole words";
  if (r.data.size() % 2 != 0)
    return "odd byte count " + std::to_string(r.data.size()) + ": the last word is half there";
  if (r.data.size() > kMaxDataBytes)
    return std::to_string(r.data.size()) + " data bytes: the device takes at most " +
           std::to_string(kMaxDataBytes) + " in one record";
  const std::uint32_t first = r.address / 2u;
  const std::uint32_t words = static_cast<std::uint32_t>(r.data.size() / 2);
  const std::uint32_t last = words == 0 ? first : first + words - 1;
  if (first >= kEepromLimit || last >= kEepromLimit)
    return "word address " + Hex(first, 4) + " to " + Hex(last, 4) +
           " lies outside the device's memory";
  if (std::string(AreaName(first)) != AreaName(last))
    return "words " + Hex(first, 4) + " to " + Hex(last, 4) + " run from " + AreaName(first) +
           " into " + AreaName(last);
  if (auto why = CheckWordValues(r, first, seen)) return why;
  ++image.dataRecords;
  if (first >= kEepromStart)
    ++image.eepromRecords;
  else if (first >= kConfigStart)
    ++image.configRecords;
  return std::nullopt;
}

}  // namespace

bool CheckImageText(std::string_view text, CheckedImage& image, hex::Fault& fault) {
  const auto refuse = [&fault](hex::Fault why) {
    fault = std::move(why);
    return false;
  };
  image = CheckedImage{};
  // Invisible in a message, the mark would be called a line that does not
  // begin with ':': said for what it is, as for a counter file.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    return refuse({1,
                   "starts with a UTF-8 byte-order mark (EF BB BF), put there by an editor: save "
                   "it without one (as plain text, not \"UTF-8 with BOM\")"});
  // Editors leave blank lines after the last record. They hold nothing to
  // send, so they are let be; a blank line among the records is refused,
  // as the engine would refuse it.
  const std::size_t lastMark = text.find_last_not_of(" \t\r\n");
  const std::string_view records = lastMark == std::string_view::npos
                                       ? std::string_view{}
                                       : text.substr(0, lastMark + 1);
  hex::ReadOptions options;
  options.skip_empty_lines = false;
  hex::ReadResult read = hex::ReadRecords(records, options);
  if (read.fault) return refuse(*read.fault);

  std::size_t endLine = 0;
  WordsSeen seen;
  for (const hex::Record& r : read.records) {
    if (endLine != 0)
      return refuse({r.line, "a record after the end record of line " + std::to_string(endLine)});
    std::optional<std::string> why;
    switch (r.type) {
      case hex::kData: why = CheckDataRecord(r, image, seen); break;
      case hex::kEndOfFile:
        if (!r.data.empty()) why = "an end record holds no data";
        endLine = r.line;
        break;
      case hex::kExtendedSegmentAddress:
      case hex::kExtendedLinearAddress:
        why = CheckAddressRecord(r, 2);
        if (!why && (r.data[0] != 0 || r.data[1] != 0))
          why = "record type " + Hex(r.type, 2) + " with base " + Hex(r.data[0], 2) +
                Hex(r.data[1], 2) + ": only base 0000 is the device's memory";
        break;
      case hex::kStartSegmentAddress:
      case hex::kStartLinearAddress:
        why = CheckAddressRecord(r, 4);  // a start address means nothing here
        break;
      default: why = "record type " + Hex(r.type, 2) + " is not an Intel HEX record type"; break;
    }
    if (why) return refuse({r.line, std::move(*why)});
  }
  if (endLine == 0) {
    const std::size_t last = read.records.empty() ? 1 : read.records.back().line;
    return refuse({last, "the file ends without an end record (type 01)"});
  }
  for (const hex::Record& r : read.records) {
    std::string line;
    hex::AppendRecord(line, r.type, r.address, r.data, "");
    image.lines.push_back(std::move(line));
  }
  return true;
}

namespace {

#ifndef _WIN32
// Why a file of this type is no image, or nothing for a regular file.
std::optional<std::string> NotAnImageFile(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return std::string("a directory, not an image file");
  if (S_ISFIFO(mode)) return std::string("a FIFO, not an image file: left unopened");
  if (S_ISSOCK(mode)) return std::string("a socket, not an image file: left unopened");
  if (S_ISCHR(mode))
    return std::string(
        "a character device (a port, a terminal), not an image file: left "
        "unopened");
  if (S_ISBLK(mode)) return std::string("a block device, not an image file: left unopened");
  return std::string("not a regular file");
}
#endif

// The whole of a regular file of at most kMaxImageFileBytes, or why not.
std::optional<std::string> ReadSmallRegularFile(const std::string& path, std::string& text) {
  const std::string tooBig = "larger than " + std::to_string(kMaxImageFileBytes >> 20) +
                             " MiB: not an image";
#ifdef _WIN32
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return ec.message();
  if (!std::filesystem::is_regular_file(status)) return "not a regular file";
  if (std::filesystem::file_size(path, ec) > kMaxImageFileBytes) return tooBig;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string(std::strerror(errno));
  text.resize(kMaxImageFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return "read error";
  text.resize(static_cast<std::size_t>(in.gcount()));
#else
  // The name is looked at before anything opens it: opening a serial port
  // raises DTR and RTS, which on many fixtures resets a device, and opening
  // a FIFO can wake the program at its other end. stat() follows links, so
  // a link to a terminal is seen as the terminal it leads to.
  struct stat named {};
  if (stat(path.c_str(), &named) != 0) return std::string(std::strerror(errno));
  if (auto why = NotAnImageFile(named.st_mode)) return why;
  // Whatever the name leads to by the time of the open must be the file
  // just looked at: were it swapped for a link to a device meanwhile, the
  // open could not be undone, but nothing is read from it and O_NOCTTY
  // keeps a terminal from becoming ours.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    return std::string(std::strerror(e));
  }
  if (auto why = NotAnImageFile(st.st_mode)) {
    close(fd);
    return why;
  }
  if (st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
    close(fd);
    return std::string("replaced by another file while it was being opened");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) {
    close(fd);
    return tooBig;
  }
  // One byte more than allowed tells a file that grew meanwhile.
  text.resize(kMaxImageFileBytes + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      return std::string(std::strerror(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  text.resize(got);
#endif
  if (text.size() > kMaxImageFileBytes) return tooBig;
  return std::nullopt;
}

}  // namespace

bool LoadCheckedImageFile(const std::string& path, CheckedImage& image, std::string& error) {
  std::string text;
  if (auto why = ReadSmallRegularFile(path, text)) {
    error = path + ": " + *why;
    return false;
  }
  if (hex::Fault fault; !CheckImageText(text, image, fault)) {
    error = path + ":" + std::to_string(fault.line) + ": " + fault.reason;
    return false;
  }
  image.text = std::move(text);
  return true;
}

}  // namespace veltra::job
