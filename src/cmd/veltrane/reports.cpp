#include "cmd/veltrane/reports.h"

#include <signal.h>

#include <cstdlib>
#include <string_view>

#include "app/config.h"
#include "app/datadir.h"
#include "cmd/veltrane/service.h"
#include "report/files.h"
#include "report/handler.h"

namespace veltrane::cmd {

namespace {

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

bool MakesReports() {
  if (EnvSet("VELTRANE_REPORT_TEST")) return true;
  return Version().find("-dev") == std::string::npos && app::Profile().empty();
}

}  // namespace

std::shared_ptr<base::LogHandler> ReportingHandler(std::shared_ptr<base::LogHandler> inner,
                                                   const std::string& dir,
                                                   const std::string& process,
                                                   const std::string& logFile) {
  std::shared_ptr<report::Reporter> reporter;
  if (MakesReports()) {
    report::Reporter::Options o;
    o.Dir = dir;
    o.Origin = [dir] { return app::ReadConfig(dir).Origin; };
    o.Version = Version();
    o.Process = process;
    o.Hidden = [dir] { return app::PrivateWords(app::ReadConfig(dir)); };
    o.LogFile = logFile;
    reporter = std::make_shared<report::Reporter>(std::move(o));
    // Without a crash file the program still runs and reports its errors.
    (void)reporter->CatchCrashes();
  }
  return std::make_shared<report::Handler>(std::move(inner), std::move(reporter));
}

std::function<bool()> ErrorReportsSwitch(const std::string& dir) {
  if (!MakesReports()) return nullptr;
  return [dir] { return !report::Off(dir); };
}

void CrashForTest() {
#ifdef VELTRANE_TEST_HOOKS
  const char* how = std::getenv("VELTRANE_TEST_CRASH");
  if (how && std::string_view(how) == "segv") ::raise(SIGSEGV);
#endif
}

}  // namespace veltrane::cmd
