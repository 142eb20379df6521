// Handler: the program's log handler, which passes every record on to the text log
// and reports records at error level and above through a Reporter.
//
// The report's message is the record's message; its detail is the record as one
// text log line (time, level, message, and the attributes bound with Logger::With
// followed by the record's own, as key=value pairs).
//
// Thread-safety: as thread-safe as the inner handler; the Reporter posts on tasks of
// its own, so Handle never waits for the network.
#pragma once

#include <memory>

#include "base/log.h"
#include "report/reporter.h"

namespace veltrane::report {

class Handler : public base::LogHandler {
 public:
  // reporter may be null: records then only go to inner.
  Handler(std::shared_ptr<base::LogHandler> inner, std::shared_ptr<Reporter> reporter)
      : inner_(std::move(inner)), reporter_(std::move(reporter)) {}

  // The inner handler's answer; errors are enabled also when the log itself cannot
  // be written, so that they are still reported.
  bool Enabled(base::Level level) const override;
  void Handle(const base::LogRecord& record) override;

  const std::shared_ptr<Reporter>& Sink() const { return reporter_; }

 private:
  const std::shared_ptr<base::LogHandler> inner_;
  const std::shared_ptr<Reporter> reporter_;
};

}  // namespace veltrane::report
