// Structured logger: a message plus key=value attributes, with levels and a handler chain.
//
// A Logger is a cheap value (a shared handler plus bound attributes) and is safe to
// use from any thread. Handlers may wrap other handlers (the error reporter wraps
// the text handler); a handler's Handle must be thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane::base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(Level level);

// One key=value attribute; values are kept as text.
struct Attr {
  std::string Key;
  std::string Value;

  Attr(std::string_view k, std::string_view v) : Key(k), Value(v) {}
  Attr(std::string_view k, const char* v) : Key(k), Value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : Key(k), Value(v) {}
  Attr(std::string_view k, bool v) : Key(k), Value(v ? "true" : "false") {}
  Attr(std::string_view k, int v) : Key(k), Value(std::to_string(v)) {}
  Attr(std::string_view k, long v) : Key(k), Value(std::to_string(v)) {}
  Attr(std::string_view k, long long v) : Key(k), Value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned v) : Key(k), Value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long v) : Key(k), Value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long long v) : Key(k), Value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  Attr(std::string_view k, const Error& e) : Key(k), Value(e.Text()) {}
};

struct LogRecord {
  std::chrono::system_clock::time_point Time;
  base::Level Level;
  std::string Message;
  std::vector<Attr> Attrs;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const LogRecord& record) = 0;
};

// How a TextHandler writes the start of its lines.
enum class LineStart {
  kTime,      // time=... first
  kNoTime,    // no time: the reader (a terminal, a supervisor) adds its own or needs none
  kPriority,  // no time, a "<N>" syslog priority first: journald takes it as the record's priority
};

// Writes one line per record to a file descriptor:
// time=2026-12-06T18:37:00.123Z level=INFO msg="..." key=value ...
// Values with spaces, quotes, '=' or control characters are quoted.
class TextHandler : public LogHandler {
 public:
  // fd < 0 discards every record. The handler does not own fd unless owns_fd is set.
  TextHandler(int fd, Level min, bool ownsFd = false, LineStart start = LineStart::kTime)
      : fd_(fd), min_(min), owns_(ownsFd), start_(start) {}
  // Appends to the file at path (created with mode 0600). Once it holds more than
  // rotate_above bytes it becomes path + ".1" (replacing an older one) and a new
  // file begins, so that a long run with a repeated message cannot fill the disk.
  TextHandler(std::string path, int64_t rotateAbove, Level min);
  ~TextHandler() override;
  bool Enabled(Level level) const override { return fd_ >= 0 && level >= min_; }
  void Handle(const LogRecord& record) override;
  static std::string Format(const LogRecord& record, LineStart start = LineStart::kTime);
  // 2026-12-06T18:37:00.123Z
  static std::string TimeText(std::chrono::system_clock::time_point t);

 private:
  void rotateLocked();

  int fd_;
  Level min_;
  bool owns_;
  LineStart start_ = LineStart::kTime;
  std::string path_;  // empty: no rotation
  int64_t rotateAbove_ = 0;
  int64_t size_ = 0;  // bytes in the file, guarded by mu_
  std::mutex mu_;
};

// Hands each record to every handler that takes its level, in order. Thread-safe
// when the handlers are.
class FanOutHandler : public LogHandler {
 public:
  explicit FanOutHandler(std::vector<std::shared_ptr<LogHandler>> handlers)
      : handlers_(std::move(handlers)) {}
  bool Enabled(Level level) const override;
  void Handle(const LogRecord& record) override;

 private:
  const std::vector<std::shared_ptr<LogHandler>> handlers_;
};

class Logger {
 public:
  Logger() = default;  // discards everything
  explicit Logger(std::shared_ptr<LogHandler> handler) : handler_(std::move(handler)) {}

  // A logger that adds the attributes to every record.
  Logger With(std::vector<Attr> attrs) const;
  const std::shared_ptr<LogHandler>& Handler() const { return handler_; }

  void Log(Level level, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, std::move(attrs));
  }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, std::move(attrs));
  }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, std::move(attrs));
  }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kError, msg, std::move(attrs));
  }

 private:
  std::shared_ptr<LogHandler> handler_;
  std::vector<Attr> bound_;
};

}  // namespace veltrane::base
