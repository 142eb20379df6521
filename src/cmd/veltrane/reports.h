// The background program's error reports: whether this run makes them, the log
// handler that sends them, and the crash trigger of test builds.
//
// Development builds (a version with "-dev") and runs under a profile make no
// reports, unless VELTRANE_REPORT_TEST is set. The reporter reads config.json afresh
// for every report: the origin to send to and the private words to scrub.
//
// Release builds have no crash trigger: CrashForTest exists only in builds
// configured with VELTRANE_TEST_HOOKS (the test build), and does nothing elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/log.h"

namespace veltrane::cmd {

// The program's log handler over inner: records go to inner, and when this run makes
// reports, errors are reported and crashes are caught (crash-<process>.txt in dir),
// after the previous run's crash has been set aside to be sent.
std::shared_ptr<base::LogHandler> ReportingHandler(std::shared_ptr<base::LogHandler> inner,
                                                   const std::string& dir,
                                                   const std::string& process,
                                                   const std::string& logFile);

// For the settings page: whether reports are on (no marker in dir); absent when
// this run makes no reports.
std::function<bool()> ErrorReportsSwitch(const std::string& dir);

// Test builds only: with VELTRANE_TEST_CRASH=segv the process dies here of SIGSEGV.
void CrashForTest();

}  // namespace veltrane::cmd
