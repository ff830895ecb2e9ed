// SPDX-License-Identifier: MIT
#include "job/numbers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

#include "hex/intel_hex.h"
#include "protocol/memory_map.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "job/image_gate.h"
#include "job/number_lock.h"

namespace veltra::job {

namespace {

constexpr std::uint16_t kRetlw = 0x3400;

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string Hex4(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v));
  return buf;
}

bool ReadWholeFile(const std::string& path, std::string& text, bool& missing, std::string& error) {
  missing = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    missing = errno == ENOENT;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return error = path + ": read error", false;
  text = s.str();
  return true;
}

// A list line: two or more hex bytes are the bytes themselves; one token is
// a number that the format lays out.
bool ListValue(const std::string& line, const SerialFormat& format, SerialValue& value,
               std::string& error) {
  std::istringstream tokens(line);
  std::vector<std::string> parts;
  for (std::string t; tokens >> t;) parts.push_back(t);
  value.text = line;
  value.bytes.clear();
  value.number.reset();
  if (parts.size() == 1) {
    std::uint64_t n = 0;
    if (!ParseSerialNumber(parts[0], n)) return error = "not a number: " + line, false;
    value.number = n;
    return EncodeSerial(n, format, value.bytes, error);
  }
  if (parts.size() > 18) return error = "more than 18 bytes: " + line, false;
  for (const std::string& p : parts) {
    if (p.size() != 2 || !std::isxdigit(static_cast<unsigned char>(p[0])) ||
        !std::isxdigit(static_cast<unsigned char>(p[1])))
      return error = "not hex bytes: " + line, false;
    value.bytes.push_back(static_cast<std::uint8_t>(std::stoul(p, nullptr, 16)));
  }
  return true;
}

bool Usable(const std::string& line) {
  const std::string t = Trim(line);
  return !t.empty() && t[0] != '#';
}

// A list's line and the end it had, so that a file written on Windows
// (CR LF) is rewritten with its own line ends.
struct Line {
  std::string text;
  bool ended = false;  // false for a last line without an end
  bool crlf = false;
};

std::vector<Line> SplitLines(const std::string& text) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lf = text.find('\n', at);
    Line line;
    line.text = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
    line.ended = lf != std::string::npos;
    line.crlf = line.ended && !line.text.empty() && line.text.back() == '\r';
    if (line.crlf) line.text.pop_back();
    at = line.ended ? lf + 1 : text.size();
    lines.push_back(std::move(line));
  }
  return lines;
}

// The lines again; one that had no end gets the end of the line before it.
std::string JoinLines(const std::vector<Line>& lines) {
  std::string out;
  bool crlf = false;
  for (const Line& l : lines) {
    if (l.ended) crlf = l.crlf;
    out += l.text;
    out += crlf ? "\r\n" : "\n";
  }
  return out;
}

// An editor's byte-order mark is invisible in a message: said for what it
// is, rather than shown as part of a number.
bool NoByteOrderMark(const std::string& text, const std::string& given, std::string& error) {
  if (text.rfind("\xEF\xBB\xBF", 0) != 0) return true;
  error = given +
          " starts with a UTF-8 byte-order mark (EF BB BF), put there by an editor: save it "
          "without one (as plain text, not \"UTF-8 with BOM\")";
  return false;
}

// Another name of the same file (a hard link) would be locked through a lock
// file of its own, and the first rename would part the names: two stations
// could take one number. So a counter or list has one name.
bool OneName(const std::string& target, const std::string& given, std::string& error) {
  std::error_code ec;
  const auto names = std::filesystem::hard_link_count(target, ec);
  if (ec || names <= 1) return true;
  error = given + " has " + std::to_string(names) +
          " names (hard links): each name would get a lock of its own and a number could be "
          "handed out twice; give every station the same name, or a symbolic link to it";
  return false;
}

// Unique to this program and this call: two programs advancing one file, or
// one program two files, never write the same temporary.
std::string TempPath(const std::string& path) {
  static std::atomic<unsigned> made{0};
#ifdef _WIN32
  const unsigned long pid = GetCurrentProcessId();
#else
  const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
  return path + ".new-" + std::to_string(pid) + "-" + std::to_string(++made);
}

}  // namespace

bool ParseSerialFormat(const std::string& text, SerialFormat& format, std::string& error) {
  static const struct {
    const char* name;
    SerialEncoding encoding;
  } kFixed[] = {{"le16", SerialEncoding::Le16},
                {"be16", SerialEncoding::Be16},
                {"le32", SerialEncoding::Le32},
                {"be32", SerialEncoding::Be32}};
  for (const auto& f : kFixed)
    if (text == f.name) return format = SerialFormat{f.encoding, 0}, true;
  if (text.rfind("dec", 0) == 0 && text.size() > 3 && text.size() <= 5 &&
      text.find_first_not_of("0123456789", 3) == std::string::npos) {
    const int width = std::stoi(text.substr(3));
    if (width >= 1 && width <= 18)
      return format = SerialFormat{SerialEncoding::Decimal, width}, true;
  }
  error = "--serial-format: '" + text + "' is not le16, be16, le32, be32 or decN (N from 1 to 18)";
  return false;
}

bool ParseSerialNumber(const std::string& text, std::uint64_t& value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > (hex ? 16u : 19u)) return false;
  if (digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
    return false;
  value = std::stoull(digits, nullptr, hex ? 16 : 10);
  return true;
}

std::size_t SerialByteCount(const SerialFormat& format) {
  switch (format.encoding) {
    case SerialEncoding::Le16:
    case SerialEncoding::Be16: return 2;
    case SerialEncoding::Le32:
    case SerialEncoding::Be32: return 4;
    case SerialEncoding::Decimal: return static_cast<std::size_t>(format.width);
  }
  return 0;
}

bool EncodeSerial(std::uint64_t value, const SerialFormat& format, std::vector<std::uint8_t>& bytes,
                  std::string& error) {
  bytes.clear();
  const std::size_t n = SerialByteCount(format);
  if (format.encoding == SerialEncoding::Decimal) {
    std::string digits = std::to_string(value);
    if (digits.size() > n) {
      error = "serial number " + digits + " has more than " + std::to_string(n) + " digits";
      return false;
    }
    digits.insert(0, n - digits.size(), '0');
    bytes.assign(digits.begin(), digits.end());
    return true;
  }
  if (n < 8 && value >> (8 * n) != 0) {
    error = "serial number " + std::to_string(value) + " does not fit in " + std::to_string(n) +
            " bytes";
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  if (format.encoding == SerialEncoding::Be16 || format.encoding == SerialEncoding::Be32)
    std::reverse(bytes.begin(), bytes.end());
  return true;
}

bool CheckSerialPlace(std::uint32_t wordAt, std::size_t words, bool eeprom, std::string& error) {
  const std::uint32_t end = wordAt + static_cast<std::uint32_t>(words);
  if (end <= kConfigStart) return true;
  if (wordAt >= kEepromStart && end <= kEepromEnd) {
    if (eeprom) return true;
    error = "--serial-at " + Hex4(wordAt) +
            " is in the EEPROM data area, which --no-eeprom leaves out";
    return false;
  }
  error = "--serial-at " + Hex4(wordAt) + ": " + std::to_string(words) +
          " words from there are not all in program memory (below 0x2000) or all in the "
          "EEPROM data area (0x2100-0x21FF)";
  return false;
}

std::vector<std::uint16_t> SerialWords(const std::vector<std::uint8_t>& bytes,
                                       std::uint16_t wordAt) {
  std::vector<std::uint16_t> words;
  for (std::uint8_t b : bytes) words.push_back(wordAt >= kEepromStart ? b : (kRetlw | b));
  return words;
}

bool PlaceWords(const TStringList& image, std::uint16_t wordAt,
                const std::vector<std::uint16_t>& words, TStringList& out, std::string& error) {
  const std::uint32_t from = wordAt, to = wordAt + static_cast<std::uint32_t>(words.size());
  std::string ours;
  std::vector<std::uint8_t> data;
  for (std::uint16_t w : words) {
    data.push_back(static_cast<std::uint8_t>(w & 0xFF));  // low byte first, as the file keeps words
    data.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  hex::AppendRecord(ours, hex::kData, static_cast<std::uint16_t>(from * 2), data, "");

  std::string text;
  bool placed = false;
  auto place = [&] {
    if (!placed) text += ours + "\n";
    placed = true;
  };
  for (const std::string& line : image) {
    const hex::ReadResult read = hex::ReadRecords(line);
    if (read.fault || read.records.size() != 1) {
      text += line + "\n";  // left to the gate to judge
      continue;
    }
    const hex::Record& r = read.records.front();
    if (r.type == hex::kEndOfFile) place();
    if (r.type != hex::kData || r.address % 2 != 0 || r.data.size() % 2 != 0) {
      text += line + "\n";
      continue;
    }
    const std::uint32_t first = r.address / 2u;
    const std::uint32_t last = first + static_cast<std::uint32_t>(r.data.size() / 2);
    if (first > from) place();
    if (last <= from || first >= to) {
      text += line + "\n";
      continue;
    }
    // The record's words before and after ours stay, each part a record.
    if (first < from) {
      hex::AppendRecord(text, hex::kData, r.address,
                        std::span(r.data).first(static_cast<std::size_t>(from - first) * 2));
    }
    place();
    if (last > to) {
      hex::AppendRecord(text, hex::kData, static_cast<std::uint16_t>(to * 2),
                        std::span(r.data).subspan(static_cast<std::size_t>(to - first) * 2));
    }
  }
  if (!placed)
    return error = "the image has no end record to place the serial number before", false;
  CheckedImage checked;
  if (hex::Fault fault; !CheckImageText(text, checked, fault)) {
    error = "the image with the serial number, line " + std::to_string(fault.line) + ": " +
            fault.reason;
    return false;
  }
  out = std::move(checked.lines);
  return true;
}

std::string ImageText(const TStringList& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

bool ReplaceFile(const std::string& path, const std::string& text, std::string& error) {
  const std::string temp = TempPath(path);
#ifdef _WIN32
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return error = temp + ": " + std::strerror(errno), false;
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size() &&
                     std::fflush(f) == 0 && _commit(_fileno(f)) == 0;
  if (std::fclose(f) != 0 || !wrote) {
    std::remove(temp.c_str());
    return error = temp + ": cannot write", false;
  }
  if (!MoveFileExA(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::remove(temp.c_str());
    return error = path + ": cannot replace", false;
  }
  return true;
#else
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY,
                      kNewNumberFileMode);
  if (fd < 0) return error = temp + ": " + std::strerror(errno), false;
  // The new file keeps the old one's permissions, and its owner where this
  // program may give it: a counter that root advanced stays one that the
  // other stations' users can advance.
  if (struct stat old{}; stat(path.c_str(), &old) == 0) {
    fchmod(fd, old.st_mode & 07777);
    if (geteuid() == 0 && fchown(fd, old.st_uid, old.st_gid) != 0) fchmod(fd, old.st_mode & 0777);
  }
  std::size_t done = 0;
  int failure = 0;
  while (done < text.size() && failure == 0) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      failure = n < 0 ? errno : ENOSPC;
    else
      done += static_cast<std::size_t>(n);
  }
  if (failure == 0 && fsync(fd) != 0) failure = errno;
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && rename(temp.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    unlink(temp.c_str());
    return error = path + ": cannot be advanced: " + std::strerror(failure), false;
  }
  // The rename is only on disk once the folder is.
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) {
    const int e = errno;
    if (dir >= 0) close(dir);
    return error = folder + ": cannot be flushed: " + std::strerror(e), false;
  }
  close(dir);
  return true;
#endif
}

bool SerialSource::Open(const SerialConfig& config, std::string& error, std::uint64_t devices) {
  config_ = config;
  const std::string& given = !config.listFile.empty() ? config.listFile : config.counterFile;
  if (given.empty()) {
    next_ = config.start.value_or(0);
    return true;
  }
  target_ = FollowLinks(given);
  NumberLock lock;
  if (!lock.Take(target_, config.lockSeconds, error)) return false;
  std::string text;
  bool missing = false;
  if (!config.listFile.empty()) {
    if (!ReadWholeFile(target_, text, missing, error)) return false;
    if (!OneName(target_, given, error) || !NoByteOrderMark(text, given, error)) return false;
    std::size_t n = 0;
    for (const Line& line : SplitLines(text)) {
      if (!Usable(line.text)) continue;
      SerialValue v;
      if (!ListValue(Trim(line.text), config.format, v, error)) {
        error = given + ": " + error;
        return false;
      }
      ++n;
    }
    if (n == 0) return error = given + ": no unused serial number left", false;
    return true;
  }
  std::uint64_t next = 0;
  if (ReadWholeFile(target_, text, missing, error)) {
    if (!OneName(target_, given, error) || !NoByteOrderMark(text, given, error)) return false;
    if (!ParseSerialNumber(Trim(text), next)) {
      error = given + ": '" + Trim(text) + "' is not the next serial number";
      return false;
    }
  } else if (!missing) {
    return false;
  } else if (!config.start) {
    error = given + " does not exist: --serial START gives the first number";
    return false;
  } else {
    next = *config.start;
  }
  // Refused now rather than at the device where it would first show.
  std::vector<std::uint8_t> bytes;
  if (!EncodeSerial(next, config.format, bytes, error)) return error = given + ": " + error, false;
  if (devices > 1) {
    const std::uint64_t more = devices - 1;
    if (more > (UINT64_MAX - next) / config.step)
      return error = given + ": the serial numbers would run out", false;
    if (!EncodeSerial(next + more * config.step, config.format, bytes, error))
      return error = given + ": the last of " + std::to_string(devices) + " devices: " + error,
             false;
  }
  // Made now, so that a path that cannot be written stops the run before
  // any device.
  if (missing) return ReplaceFile(target_, std::to_string(next) + "\n", error);
  return true;
}

bool SerialSource::Next(SerialValue& value, std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!config_.listFile.empty()) return NextFromList(value, error);
  if (!config_.counterFile.empty()) return NextFromCounter(value, error);
  value.text = std::to_string(next_);
  value.number = next_;
  if (!EncodeSerial(next_, config_.format, value.bytes, error)) return false;
  if (next_ > UINT64_MAX - config_.step) return error = "the serial numbers ran out", false;
  next_ += config_.step;
  return true;
}

// Every line in the file when the number is taken stays, also one added
// since the start; only the line used is marked.
bool SerialSource::NextFromList(SerialValue& value, std::string& error) {
  const std::string& given = config_.listFile;
  NumberLock lock;
  if (!lock.Take(target_, config_.lockSeconds, error)) return false;
  std::string text;
  bool missing = false;
  if (!ReadWholeFile(target_, text, missing, error)) return false;
  if (!OneName(target_, given, error) || !NoByteOrderMark(text, given, error)) return false;
  std::vector<Line> lines = SplitLines(text);
  for (Line& line : lines) {
    if (!Usable(line.text)) continue;
    if (!ListValue(Trim(line.text), config_.format, value, error))
      return error = given + ": " + error, false;
    // A line this run marked used and finds unmarked again was put back
    // (an editor, a copy restored): its number is in a device already.
    if (handedOut_.count(value.text) != 0)
      return error = given + ": " + value.text +
                     " was handed out by this run and is there unused again: put back by "
                     "another program?",
             false;
    line.text = "# used: " + Trim(line.text);
    if (!ReplaceFile(target_, JoinLines(lines), error)) return false;
    handedOut_.insert(value.text);
    if (whileLocked_) whileLocked_();
    return true;
  }
  error = given + ": no unused serial number left";
  return false;
}

bool SerialSource::NextFromCounter(SerialValue& value, std::string& error) {
  const std::string& given = config_.counterFile;
  NumberLock lock;
  if (!lock.Take(target_, config_.lockSeconds, error)) return false;
  std::string text;
  bool missing = false;
  if (!ReadWholeFile(target_, text, missing, error)) return false;
  if (!OneName(target_, given, error) || !NoByteOrderMark(text, given, error)) return false;
  std::uint64_t next = 0;
  if (!ParseSerialNumber(Trim(text), next))
    return error = given + ": '" + Trim(text) + "' is not the next serial number", false;
  // Other programs that share the counter only ever move it on. One that
  // went back (an editor, a copy put back) would give a device a number
  // this run has already given another.
  if (left_ && next < *left_)
    return error = given + " went back to " + std::to_string(next) +
                   " after this run had set it to " + std::to_string(*left_) +
                   " (having handed out " + std::to_string(*left_ - config_.step) +
                   "): put back by another program? " + std::to_string(next) +
                   " may already be in a device",
           false;
  if (!EncodeSerial(next, config_.format, value.bytes, error))
    return error = given + " reached the end of its format: " + error, false;
  if (next > UINT64_MAX - config_.step)
    return error = given + ": the serial numbers ran out", false;
  const std::string end = text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0 ? "\r\n"
                                                                                            : "\n";
  if (!ReplaceFile(target_, std::to_string(next + config_.step) + end, error)) return false;
  left_ = next + config_.step;
  value.text = std::to_string(next);
  value.number = next;
  if (whileLocked_) whileLocked_();
  return true;
}

}  // namespace veltra::job
