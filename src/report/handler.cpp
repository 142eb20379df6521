#include "report/handler.h"

namespace veltrane::report {

bool Handler::Enabled(base::Level level) const {
  return (inner_ && inner_->Enabled(level)) || (reporter_ && level >= base::Level::kError);
}

void Handler::Handle(const base::LogRecord& record) {
  if (inner_) inner_->Handle(record);
  if (!reporter_ || record.Level < base::Level::kError) return;
  std::string line = base::TextHandler::Format(record);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  reporter_->Error(record.Message, line);
}

}  // namespace veltrane::report
