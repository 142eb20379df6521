#include "app/service_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include "app/datadir.h"
#include "base/file.h"

namespace veltrane::app {

namespace {
constexpr const char* kStoppedFile = "stopped";
}

void MarkStopped(const std::string& dir) {
  (void)MakeDataDir(dir);
  (void)base::WriteFileAtomic(base::JoinPath(dir, kStoppedFile),
                              "ended from the notification icon\n", 0600);
}

void ClearStopped(const std::string& dir) {
  ::unlink(base::JoinPath(dir, kStoppedFile).c_str());
}

bool Stopped(const std::string& dir) {
  struct stat st{};
  return ::stat(base::JoinPath(dir, kStoppedFile).c_str(), &st) == 0;
}

}  // namespace veltrane::app
