// The service record and the stopped marker.
//
// The background program announces where its settings server listens in
// service.json (compact JSON: url, pid, version) and removes it when it ends; a
// second start (the front) reads it to find the running program, checks that it
// answers, and can ask it to end. The stopped marker records that the user ended
// the background program, so that a background start without the front does not
// bring it back; only its presence counts.
//
// Thread-safety: the functions may be called from any thread; the record is
// replaced by rename, so a reader sees the old or the new one. A Remote is used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace veltrane::app {

// Writes the marker (errors ignored).
void MarkStopped(const std::string& dir);
// Removes the marker (errors ignored).
void ClearStopped(const std::string& dir);
// True when the marker exists.
bool Stopped(const std::string& dir);

struct ServiceInfo {
  std::string URL;  // the settings URL with its token
  int64_t PID = 0;
  std::string Version;
};

// service.json's text: {"url":...,"pid":...,"version":...}, no blanks.
std::string EncodeServiceInfo(const ServiceInfo& info);
// Writes service.json through service.json.tmp (mode 0600).
base::Status PublishService(const std::string& dir, const ServiceInfo& info);
// Removes service.json (errors ignored).
void WithdrawService(const std::string& dir);
// Whether service.json names the process pid (false when it cannot be read).
bool ServiceNames(const std::string& dir, int64_t pid);

// A running background program, found through its record.
class Remote {
 public:
  const ServiceInfo& Info() const { return info_; }
  // Asks it to end (POST api/quit); errors are ignored.
  void Quit() const;
  // Reads its state body again; an error when it does not answer as itself.
  base::Status Refresh() const;
  // A one-time address of the settings page for a browser (POST api/open): the
  // address to open, which holds no lasting secret.
  base::Result<std::string> PageURL() const;

 private:
  friend base::Result<Remote> Connect(const std::string& dir);
  explicit Remote(ServiceInfo info) : info_(std::move(info)) {}
  ServiceInfo info_;
};

// Reads service.json and checks that the program there answers (5 s at most): the
// record's read error, "unreadable service.json" for a record that does not parse
// or whose URL is not on http://127.0.0.1:, "the background program answered N"
// for another status, or an error when the answer is not this product's.
base::Result<Remote> Connect(const std::string& dir);

}  // namespace veltrane::app
