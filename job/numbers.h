// SPDX-License-Identifier: MIT
// A number of its own in every device: how it is encoded, where in memory
// it goes, how it joins the image, and where the next one comes from.
//
// The rule a production line lives by: a number is never handed out twice.
// A counter or list file is therefore advanced on disk (written whole,
// flushed, renamed over the old one, the folder flushed) before the number
// it hands out can reach a device. A crash after that skips a number; it
// can never repeat one. The file on disk is the truth, not a copy in
// memory: every number is taken under the file's lock (job/number_lock.h)
// by reading the file as it stands, so that several programs on one PC can
// share one counter or list, and lines added to a list meanwhile are kept.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/image.h"

namespace veltra::job {

enum class SerialEncoding { Le16, Be16, Le32, Be32, Decimal };

struct SerialFormat {
  SerialEncoding encoding = SerialEncoding::Le16;
  int width = 0;  // Decimal: digits, zero-padded

  bool operator==(const SerialFormat&) const = default;
};

// "le16", "be16", "le32", "be32" or "decN" (N from 1 to 18).
bool ParseSerialFormat(const std::string& text, SerialFormat& format, std::string& error);
// Decimal, or hex with 0x; at most 64 bits.
bool ParseSerialNumber(const std::string& text, std::uint64_t& value);
std::size_t SerialByteCount(const SerialFormat& format);
// The bytes of `value` as `format` lays them out; false when it does not fit.
bool EncodeSerial(std::uint64_t value, const SerialFormat& format, std::vector<std::uint8_t>& bytes,
                  std::string& error);

// Where a number may go: its words all in program memory or all in the
// EEPROM data area; false with why not.
bool CheckSerialPlace(std::uint32_t wordAt, std::size_t words, bool eeprom, std::string& error);
// The memory words that hold `bytes` at `wordAt`: a byte per EEPROM word, or
// in program memory a RETLW k (0x34kk) per byte, as PIC programs keep
// constant tables.
std::vector<std::uint16_t> SerialWords(const std::vector<std::uint8_t>& bytes,
                                       std::uint16_t wordAt);

// The image with `words` at `wordAt`: the image's own words there are left
// out of their records, and one record carrying `words` goes where its
// address falls among the image's data records (before the first one that
// starts above it, else before the end record). The result passes the image
// gate's checks or `error` says why not.
bool PlaceWords(const TStringList& image, std::uint16_t wordAt,
                const std::vector<std::uint16_t>& words, TStringList& out, std::string& error);

// The text of `lines`, each ended with a line feed: what a SHA-256 of the
// image as sent is taken of.
std::string ImageText(const TStringList& lines);

// Replaces `path` by a file holding `text`: a new file beside it (named
// PATH.new-PID-N, of this program alone), flushed to disk, renamed over the
// old one, and the folder flushed. False with the reason when any step
// failed (the old file is then still whole).
bool ReplaceFile(const std::string& path, const std::string& text, std::string& error);

struct SerialConfig {
  std::optional<std::uint64_t> start;  // --serial
  std::uint64_t step = 1;
  SerialFormat format;
  std::string counterFile;  // --serial-file
  std::string listFile;     // --serial-list
  // How long another program's lock on the file is waited for.
  double lockSeconds = 5;

  bool operator==(const SerialConfig&) const = default;
};

struct SerialValue {
  std::string text;  // as people read it: the number in decimal, or the list's line
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint64_t> number;  // laid out by the format; none for a line of bytes
};

// Hands out the numbers of one run, to every port in the order asked.
class SerialSource {
 public:
  // Checks the counter or list file under its lock (made from --serial
  // START when missing) and that its numbers fit the format: the next one,
  // and for `devices` numbers (0: not known) the last one too. False with a
  // message for people.
  bool Open(const SerialConfig& config, std::string& error, std::uint64_t devices = 0);
  // The next number, already spent on disk. False (nothing handed out) when
  // the file's lock could not be had, the file could not be read or
  // advanced, the list is used up or the number does not fit the format.
  bool Next(SerialValue& value, std::string& error);
  // Called with the lock held, once the file was advanced: for a test that
  // stops a program there.
  void WhileLocked(std::function<void()> hook) { whileLocked_ = std::move(hook); }
  // The counter or list file as locked and advanced: its links followed.
  const std::string& Target() const { return target_; }

 private:
  bool NextFromList(SerialValue& value, std::string& error);
  bool NextFromCounter(SerialValue& value, std::string& error);

  std::mutex mutex_;
  SerialConfig config_;
  std::string target_;
  std::uint64_t next_ = 0;  // --serial START alone: no file holds it
  // What this run last left in the counter file: the file may move on from
  // there, never back.
  std::optional<std::uint64_t> left_;
  // The list's lines this run handed out, which it must not find unused again.
  std::set<std::string> handedOut_;
  std::function<void()> whileLocked_;
};

}  // namespace veltra::job
