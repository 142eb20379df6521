// Reporter: sends the background program's errors and crashes to the origin's
// report intake (POST origin + "/api/app-reports", a JSON object of strings).
//
// Errors come from the log handler (handler.h). Each distinct message is reported
// once per UTC day and at most 20 a day; the bookkeeping lives in memory only, so a
// restart allows every message once more. A report that fails is not sent again.
// Crashes: CatchCrashes makes crash-<Process>.txt the process's crash output
// (crash.h). At the next start that file becomes crash-<Process>-pending.txt (with
// the log's tail) and is sent as a "crash" report; sending is tried up to six times
// with growing pauses, and a report that was never accepted waits for the start
// after. Every report is scrubbed (scrub.h) against the private words of the moment.
// Nothing is sent while the off marker (files.h) is in Dir or when there is no origin.
//
// Thread-safety: Error and CatchCrashes may be called from any thread and never
// block on the network: reports are posted on tasks of their own. mu_ guards the
// day's bookkeeping only. The hooks (Origin, Hidden, Client) run on those tasks; Now
// runs on the caller's thread. The destructor gives reports in flight up to 2 s,
// then cancels what still runs and waits for it.
// A Reporter never logs (it sits under the program's logger).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/task_set.h"

namespace veltrane::report {

// Sends one HTTP request: base::http::Fetch unless a test gives another.
using HttpClient = std::function<base::Result<base::http::ClientResponse>(
    const base::Ctx&, const base::http::ClientRequest&)>;

// Error reports sent in one UTC day; attempts at sending one crash report.
inline constexpr int kReportsPerDay = 20;
inline constexpr int kCrashAttempts = 6;

class Reporter {
 public:
  struct Options {
    std::string Dir;                                   // the data directory
    std::function<std::string()> Origin;               // the origin's base URL, asked per report
    std::string App = "veltrane";                      // the application name sent
    std::string Version;                               // the program version sent
    std::string Process = "service";                   // the process name, also in file names
    std::function<std::vector<std::string>()> Hidden;  // the private words; may be absent
    std::string LogFile;  // the log whose tail goes along; may be empty
    HttpClient Client;    // absent: base::http::Fetch
    // The time whose UTC date counts the day's reports; absent: the system clock.
    std::function<std::chrono::system_clock::time_point()> Now;
    // The pause after a failed crash report is this times the attempt's number.
    std::chrono::milliseconds RetryPause = std::chrono::seconds(30);
  };

  explicit Reporter(Options options);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Reports an error unless reports are off, the message was reported today or
  // today's reports are used up. Returns at once.
  void Error(std::string_view message, std::string_view detail);

  // Moves a crash left by the previous run into the pending file, makes the crash
  // file this process's crash output, and starts sending the pending report. Meant
  // to be called once, at start.
  base::Status CatchCrashes();

  // Waits until the reports in flight are done (or abandoned).
  void Wait();

  // "crash-<Process>.txt" and "crash-<Process>-pending.txt" in Dir.
  std::string CrashFile() const;
  std::string PendingFile() const;

 private:
  // Posts one report; any answer below 500 counts as accepted.
  base::Status post(const base::Ctx& ctx, std::string_view kind, std::string_view message,
                    std::string_view detail) const;
  void sendPending();

  const Options opt_;
  const base::Ctx ctx_;  // cancelled by the destructor
  std::mutex mu_;
  std::string day_;             // guarded by mu_: the UTC date of sent_ and count_
  std::set<std::string> sent_;  // guarded by mu_
  int count_ = 0;               // guarded by mu_
  base::TaskSet tasks_;
};

}  // namespace veltrane::report
