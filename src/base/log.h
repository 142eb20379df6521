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
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  Attr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
};

struct LogRecord {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  std::vector<Attr> attrs;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const LogRecord& record) = 0;
};

// Writes one line per record to a file descriptor:
// time=2026-12-06T18:37:00.123Z level=INFO msg="..." key=value ...
// Values with spaces, quotes, '=' or control characters are quoted.
class TextHandler : public LogHandler {
 public:
  // fd < 0 discards every record. The handler does not own fd unless owns_fd is set.
  TextHandler(int fd, Level min, bool owns_fd = false) : fd_(fd), min_(min), owns_(owns_fd) {}
  // Appends to the file at path (created with mode 0600). Once it holds more than
  // rotate_above bytes it becomes path + ".1" (replacing an older one) and a new
  // file begins, so that a long run with a repeated message cannot fill the disk.
  TextHandler(std::string path, int64_t rotate_above, Level min);
  ~TextHandler() override;
  bool Enabled(Level level) const override { return fd_ >= 0 && level >= min_; }
  void Handle(const LogRecord& record) override;
  static std::string Format(const LogRecord& record);

 private:
  void rotateLocked();

  int fd_;
  Level min_;
  bool owns_;
  std::string path_;  // empty: no rotation
  int64_t rotateAbove_ = 0;
  int64_t size_ = 0;  // bytes in the file, guarded by mu_
  std::mutex mu_;
};

class Logger {
 public:
  Logger() = default;  // discards everything
  explicit Logger(std::shared_ptr<LogHandler> handler) : handler_(std::move(handler)) {}

  // A logger that adds the attributes to every record.
  Logger With(std::vector<Attr> attrs) const;
  const std::shared_ptr<LogHandler>& handler() const { return handler_; }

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
