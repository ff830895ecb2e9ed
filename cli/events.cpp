// SPDX-License-Identifier: MIT
#include "cli/events.h"

#include "veltra_version.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "job/recording.h"
#include "ports/port_info.h"
#include "ports/port_list.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "platform/windows_api.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veltra::cli {

using namespace job;

namespace {

Json Sha256OrNull(const std::string& sha256) {
  return sha256.empty() ? Json(nullptr) : Json(sha256);
}

// Whether the file ends with a line end (an empty one does). A record cut
// short, by a full disk here or in another program that appends to the
// same report, ends without one; the next record would be joined to it and
// no JSON Lines reader could read that line. False only when the last byte
// was read and is not a line end.
bool EndsWithLineEnd(int fd) {
#ifdef _WIN32
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER size{};
  if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &size) || size.QuadPart == 0) return true;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(size.QuadPart - 1);
  at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
  char last = 0;
  DWORD got = 0;
  return !ReadFile(h, &last, 1, &got, &at) || got != 1 || last == '\n';
#else
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return true;
  char last = 0;
  ssize_t n = 0;
  do n = pread(fd, &last, 1, st.st_size - 1);
  while (n < 0 && errno == EINTR);
  return n != 1 || last == '\n';
#endif
}

}  // namespace

JsonLines::~JsonLines() {
  if (own_ && out_) std::fclose(out_);
#ifdef _WIN32
  if (appendFd_ >= 0) _close(appendFd_);
#else
  if (appendFd_ >= 0) close(appendFd_);
#endif
}

std::unique_ptr<JsonLines> JsonLines::Append(const std::string& path, std::string* why) {
#ifdef _WIN32
  // Append-only access: the system puts every write at the end of the file
  // as it is then, whoever else appends.
  // Read access too, for the last byte before each record.
  const HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (why) *why = std::system_category().message(static_cast<int>(GetLastError()));
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
#else
  // Read access too, for the last byte before each record; a report this
  // user may only write is still appended to, unchecked.
  int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0 && errno == EACCES)
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    if (why) *why = std::strerror(errno);
    return nullptr;
  }
#endif
  auto lines = std::make_unique<JsonLines>(nullptr);
  lines->appendFd_ = fd;
  return lines;
}

void JsonLines::Write(const Json& object) {
  const std::string text = JsonText(object) + "\n";
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
    errno = 0;
    if (appendFd_ >= 0) {
#ifdef _WIN32
      const std::string eol = "\r\n";  // as a text-mode report always had them
#else
      const std::string eol = "\n";
#endif
      // The line end a fragment lacks goes out in the same write as the
      // record, so that no other program's line can come between them.
      const std::string line = (EndsWithLineEnd(appendFd_) ? "" : eol) +
                               text.substr(0, text.size() - 1) + eol;
#ifdef _WIN32
      const long long n = _write(appendFd_, line.data(), static_cast<unsigned>(line.size()));
#else
      long long n = 0;
      do n = write(appendFd_, line.data(), line.size());
      while (n < 0 && errno == EINTR);
#endif
      // A write cut short would leave half a line: said, and nothing more
      // written after it.
      if (n != static_cast<long long>(line.size())) {
        failed_ = true;
        failure = n < 0 && errno != 0 ? std::strerror(errno) : "write cut short (disk full?)";
      }
    } else if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() ||
               std::fflush(out_) != 0) {
      failed_ = true;
      failure = errno != 0 ? std::strerror(errno) : "write error";
    }
  }
  if (!failure.empty() && onFailure_) onFailure_(failure);
}

Json EventHead(const char* event, const std::string& port, Clock::time_point start,
               const std::string& given) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  Json o = {{"schema", kEventSchema},
            {"event", event},
            {"time", stamp},
            {"t", std::chrono::duration<double>(Clock::now() - start).count()}};
  if (!port.empty()) o["port"] = port;
  if (!given.empty()) o["port_given"] = given;
  return o;
}

Json PortObject(const std::string& port) {
  Json o = {{"name", port}};
  for (const PortInfo& info : ListPortInfo()) {
    if (info.name != port && info.device != port) continue;
    o["device"] = info.device;
    if (!info.vid.empty()) {
      Json usb = {{"vid", info.vid}, {"pid", info.pid}};
      if (!info.serial.empty()) usb["serial"] = info.serial;
      if (!info.manufacturer.empty()) usb["manufacturer"] = info.manufacturer;
      if (!info.product.empty()) usb["product"] = info.product;
      o["usb"] = usb;
    }
    if (!info.driver.empty()) o["driver"] = info.driver;
    break;
  }
  return o;
}

Json ResultObject(const WriteEnd& end, const ImageInfo& image, unsigned baud,
                  Clock::time_point start) {
  Json o = EventHead("result", end.port, start, end.given);
  o["version"] = kVersion;
  o["baud"] = baud;
  o["device"] = end.device;
  o["outcome"] = OutcomeName(end.result.outcome);
  o["exit_status"] = end.exitStatus;
  o["description"] = DescribeResult(end.result);
  if (!end.detail.empty()) o["detail"] = end.detail;
  if (end.result.line > 0) o["line"] = end.result.line;
  if (end.result.atEndCommand) o["at_end_command"] = true;
  if (end.result.betweenAnswers) o["between_answers"] = true;
  if (end.result.neverQuiet) o["never_quiet"] = true;
  if (!end.result.answer.empty()) o["answer"] = HexBytes(end.result.answer);
  o["packets"] = end.result.packets;
  o["seconds"] = end.seconds;
  // An image that was refused has no SHA-256: null, not an empty text.
  o["image"] = {{"name", image.name}, {"sha256", Sha256OrNull(image.sha256)}};
  if (!end.sentSha256.empty()) o["image"]["sent_sha256"] = end.sentSha256;
  if (!end.serial.empty()) {
    // `value` as given (a list's line stays as written); `number` for a
    // program to count with, where the format lays out a number.
    o["serial"] = {{"value", end.serial}};
    if (end.serialNumber) o["serial"]["number"] = *end.serialNumber;
    o["serial"]["bytes"] = end.serialBytes;
  }
  o["port_info"] = PortObject(end.port);
  o["tally"] = {{"passed", end.passed}, {"failed", end.failed}};
  return o;
}

Json SendingObject(const WriteEnd& end, Clock::time_point start) {
  Json o = EventHead("sending", end.port, start, end.given);
  o["device"] = end.device;
  o["serial"] = {{"value", end.serial}};
  if (end.serialNumber) o["serial"]["number"] = *end.serialNumber;
  o["serial"]["bytes"] = end.serialBytes;
  o["sent_sha256"] = end.sentSha256;
  o["text"] = "sending " + end.serial + " to port " + end.port;
  return o;
}

void JsonView::Status(const std::string& text) { Text("status", text); }

void JsonView::Progress(const ProgressInfo& p) {
  Json o = Head("progress");
  o["percent"] = p.percent;
  o["bytes_sent"] = p.bytesSent;
  o["bytes_per_second"] = p.bytesPerSecond;
  if (p.secondsLeft >= 0) o["seconds_left"] = p.secondsLeft;
  out_.Write(o);
}

void JsonView::Box(const std::string& text) { Text("box", text); }

void JsonView::Note(const std::string& text) { Text("note", text); }

void JsonView::Text(const char* event, const std::string& text) {
  Json o = Head(event);
  o["text"] = text;
  out_.Write(o);
}

void JsonView::Finish(const WriteEnd& end) {
  if (end.answers.count > 0) {
    Json o = Head("exchanges");
    o["answers"] = end.answers.count;
    o["median_us"] = end.answers.medianMicros;
    o["p99_us"] = end.answers.p99Micros;
    o["held_by_adapter"] = end.answers.heldByAdapter;
    o["slow_device"] = end.answers.late == LateAnswers::kSlowDevice;
    out_.Write(o);
  }
  if (!end.partly.empty()) Note(end.partly);
  out_.Write(ResultObject(end, image_, baud_, start_));
}

Json FileNoteEvent(const std::string& text, const std::string& file, Clock::time_point start) {
  Json e = EventHead("note", "", start);
  e["text"] = text;
  e["file"] = file;
  return e;
}

Json StartEvent(const RunInfo& info, Clock::time_point start) {
  Json e = EventHead("start", "", start);
  e["program"] = "veltra-loader-cli";
  e["version"] = kVersion;
  e["image"] = {{"name", info.image.name},
                {"sha256", Sha256OrNull(info.image.sha256)},
                {"lines", info.image.lines}};
  Json ports = Json::array();
  for (const std::string& p : info.ports) ports.push_back(PortObject(p));
  e["ports"] = ports;
  e["baud"] = info.baud;
  e["eeprom"] = info.eeprom;
  e["loop"] = info.loop;
  return e;
}

Json SummaryEvent(int exitStatus, bool recordsSaved, const std::vector<PortRun>& runs,
                  const std::vector<std::string>& given, Clock::time_point start) {
  Json e = EventHead("summary", "", start);
  e["exit_status"] = exitStatus;
  e["records_saved"] = recordsSaved;
  Json ports = Json::array();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const PortRun& r = runs[i];
    Json p = {{"port", r.port},
              {"port_given", i < given.size() ? given[i] : r.port},
              {"exit_status", r.exitStatus},
              {"passed", r.passed},
              {"failed", r.failed},
              {"seconds", r.seconds}};
    Json numbers = Json::array();
    for (const WriteEnd& w : r.writes)
      if (!w.serial.empty()) numbers.push_back(w.serial);
    if (!numbers.empty()) p["serials"] = numbers;
    ports.push_back(p);
  }
  e["ports"] = ports;
  return e;
}

}  // namespace veltra::cli
