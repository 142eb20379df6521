// Test support: an S3-compatible server (npm s3rver) on 127.0.0.1 with its own
// directory and buckets. It checks the access key but not signatures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/turn.h"

namespace veltrane::testing {

class S3rverProcess {
 public:
  static constexpr const char* kKey = "S3RVER";
  static constexpr const char* kSecret = "S3RVER";
  // A pair whose secret appears nowhere else.
  static constexpr const char* kOtherKey = "TESTKEY-0123456789";
  static constexpr const char* kOtherSecret = "secret-Zq7Wv3Ux9Kp2";

  S3rverProcess(const std::string& dir, std::vector<std::string> buckets = {"test"})
      : port_(FreePort()) {
    std::string root = VELTRANE_TEST_SOURCE_DIR;
    std::vector<std::string> args = {root + "/tests/support/s3rver.js", dir + "/s3",
                                     std::to_string(port_)};
    args.insert(args.end(), buckets.begin(), buckets.end());
    child_ = std::make_unique<Child>(
        "/usr/bin/node", args,
        std::map<std::string, std::string>{{"NODE_PATH", root + "/tests/node/node_modules"}},
        dir + "/s3rver.log");
    ready_ = Eventually([&] { return TcpListening(port_); }, std::chrono::seconds(20));
  }
  ~S3rverProcess() {
    child_->Signal(SIGTERM);
    child_->Wait(std::chrono::seconds(5));
  }
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

}  // namespace veltrane::testing
