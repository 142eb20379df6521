#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace veltrane::base {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Attr::Attr(std::string_view k, double v) : Key(k) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  Value = buf;
}

namespace {

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view s) {
  if (!NeedsQuote(s)) {
    out += s;
    return;
  }
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

namespace {

// The syslog priority of a level (debug 7, info 6, warning 4, error 3).
int Priority(Level level) {
  switch (level) {
    case Level::kDebug:
      return 7;
    case Level::kInfo:
      return 6;
    case Level::kWarn:
      return 4;
    case Level::kError:
      return 3;
  }
  return 6;
}

}  // namespace

std::string TextHandler::Format(const LogRecord& r, LineStart start) {
  std::string line;
  if (start == LineStart::kPriority) {
    line = "<" + std::to_string(Priority(r.Level)) + ">";
  }
  if (start == LineStart::kTime) {
    line = "time=" + TimeText(r.Time) + " ";
  }
  line += "level=";
  line += LevelName(r.Level);
  line += " msg=";
  AppendValue(line, r.Message);
  for (const auto& a : r.Attrs) {
    line += ' ';
    line += a.Key;
    line += '=';
    AppendValue(line, a.Value);
  }
  line += '\n';
  return line;
}

std::string TextHandler::TimeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return stamp;
}

TextHandler::TextHandler(std::string path, int64_t rotateAbove, Level min)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
      min_(min),
      owns_(true),
      path_(std::move(path)),
      rotateAbove_(rotateAbove) {
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = st.st_size;
}

void TextHandler::rotateLocked() {
  if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) return;
  int fresh = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fresh < 0) return;  // records keep going to the renamed file
  // The descriptor number stays the same, so Enabled never sees a gap.
  ::dup3(fresh, fd_, O_CLOEXEC);
  ::close(fresh);
  size_ = 0;
}

TextHandler::~TextHandler() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

void TextHandler::Handle(const LogRecord& record) {
  if (!Enabled(record.Level)) return;
  std::string line = Format(record, start_);
  std::lock_guard lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n <= 0) return;  // a log that cannot be written loses the record
    p += n;
    left -= static_cast<size_t>(n);
    size_ += n;
  }
  if (!path_.empty() && size_ > rotateAbove_) rotateLocked();
}

bool FanOutHandler::Enabled(Level level) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

void FanOutHandler::Handle(const LogRecord& record) {
  for (const auto& h : handlers_) {
    if (h->Enabled(record.Level)) h->Handle(record);
  }
}

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger out = *this;
  for (auto& a : attrs) out.bound_.push_back(std::move(a));
  return out;
}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!handler_ || !handler_->Enabled(level)) return;
  LogRecord r{std::chrono::system_clock::now(), level, std::string(msg), bound_};
  for (auto& a : attrs) r.Attrs.push_back(std::move(a));
  handler_->Handle(r);
}

}  // namespace veltrane::base
