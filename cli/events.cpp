// SPDX-License-Identifier: MIT
#include "cli/events.h"

#include <ctime>

#include "cli/recording_port.h"
#include "serial/port_info.h"

namespace veltra::cli {

JsonLines::~JsonLines() {
  if (own_) std::fclose(out_);
}

std::unique_ptr<JsonLines> JsonLines::Append(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return nullptr;
  return std::make_unique<JsonLines>(f, true);
}

void JsonLines::Write(const JsonObject& object) {
  const std::string text = object.Text() + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

JsonObject EventHead(const char* event, const std::string& port, Clock::time_point start) {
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
  JsonObject o;
  o.Add("schema", kEventSchema).Add("event", event).Add("time", stamp);
  o.Add("t", std::chrono::duration<double>(Clock::now() - start).count());
  if (!port.empty()) o.Add("port", port);
  return o;
}

JsonObject PortObject(const std::string& port) {
  JsonObject o;
  o.Add("name", port);
  for (const PortInfo& info : ListPortInfo()) {
    if (info.name != port && info.device != port) continue;
    o.Add("device", info.device);
    if (!info.vid.empty()) {
      JsonObject usb;
      usb.Add("vid", info.vid).Add("pid", info.pid);
      if (!info.serial.empty()) usb.Add("serial", info.serial);
      if (!info.manufacturer.empty()) usb.Add("manufacturer", info.manufacturer);
      if (!info.product.empty()) usb.Add("product", info.product);
      o.Add("usb", usb);
    }
    if (!info.driver.empty()) o.Add("driver", info.driver);
    break;
  }
  return o;
}

JsonObject ResultObject(const WriteEnd& end, const ImageInfo& image, Clock::time_point start) {
  JsonObject o = EventHead("result", end.port, start);
  o.Add("device", end.device);
  o.Add("outcome", OutcomeName(end.result.outcome));
  o.Add("exit_status", end.exitStatus);
  o.Add("description", DescribeResult(end.result));
  if (end.result.line > 0) o.Add("line", end.result.line);
  if (end.result.atEndCommand) o.Add("at_end_command", true);
  if (!end.result.answer.empty()) o.Add("answer", HexBytes(end.result.answer));
  o.Add("packets", end.result.packets);
  o.Add("seconds", end.seconds);
  JsonObject img;
  img.Add("name", image.name).Add("sha256", image.sha256);
  o.Add("image", img);
  o.Add("port_info", PortObject(end.port));
  JsonObject tally;
  tally.Add("passed", end.passed).Add("failed", end.failed);
  o.Add("tally", tally);
  return o;
}

void JsonView::Status(const std::string& text) { out_.Write(Head("status").Add("text", text)); }

void JsonView::Progress(const ProgressInfo& p) {
  JsonObject o = Head("progress");
  o.Add("percent", p.percent).Add("bytes_sent", static_cast<std::int64_t>(p.bytesSent));
  o.Add("bytes_per_second", p.bytesPerSecond);
  if (p.secondsLeft >= 0) o.Add("seconds_left", p.secondsLeft);
  out_.Write(o);
}

void JsonView::Box(const std::string& text) { out_.Write(Head("box").Add("text", text)); }

void JsonView::Note(const std::string& text) { out_.Write(Head("note").Add("text", text)); }

void JsonView::Finish(const WriteEnd& end) {
  if (end.answers.count > 0) {
    JsonObject o = Head("exchanges");
    o.Add("answers", static_cast<std::int64_t>(end.answers.count));
    o.Add("median_us", end.answers.medianMicros).Add("p99_us", end.answers.p99Micros);
    o.Add("held_by_adapter", end.answers.heldByAdapter);
    out_.Write(o);
  }
  out_.Write(ResultObject(end, image_, start_));
}

}  // namespace veltra::cli
