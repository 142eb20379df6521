// The origin's settings: command-line flags over an optional JSON file (--config).
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace veltrane::origin {

struct Options {
  std::string ListenHost;  // --listen HOST:PORT (required)
  uint16_t ListenPort = 0;
  std::string TlsCert;                      // --tls-cert FILE
  std::string TlsKey;                       // --tls-key FILE
  std::vector<std::string> Ice;             // --ice URL, repeatable: STUN URLs
  std::vector<std::string> Relay;           // --relay URL, repeatable: TURN URLs
  std::string RelaySecretFile;              // --relay-secret-file FILE
  int64_t RelayTtl = 3600;                  // --relay-ttl SECONDS
  int64_t RelayQuota = 200;                 // --relay-quota N, per client network per UTC day
  std::string Downloads;                    // --downloads DIR
  std::string Reports;                      // --reports FILE
  std::vector<std::string> AllowedOrigins;  // --allowed-origin URL, repeatable
  int64_t RoomLimit = 16;                   // --room-limit N
  int64_t MaxConnections = 1024;            // --max-connections N
  int64_t MaxConnectionsPerNetwork = 64;    // --max-connections-per-network N
  int64_t MaxRoomsPerNetwork = 16;          // --max-rooms-per-network N
  int64_t AloneTimeout = 1800;              // --alone-timeout SECONDS
  int64_t ReportQuota = 50;                 // --report-quota N, per network per UTC day
  int64_t ReportNetBytes = 4 << 20;         // --report-bytes-per-network N, a UTC day
  int64_t ReportDayBytes = 64 << 20;        // --report-bytes-per-day N, all networks
  int64_t ReportsMaxBytes = 16 << 20;       // --reports-max-bytes N, then FILE.1
  int64_t MessageByteRate = 256 << 10;      // --message-byte-rate N, per room socket
  int64_t MaxQueuedBytes = 256 << 20;       // --max-queued-bytes N, for all room sockets
  int64_t RequestTimeout = 20;              // --request-timeout SECONDS to read one request
  std::vector<std::string> TrustedProxies;  // --trusted-proxy ADDR/PREFIX, repeatable
  std::string PublicUrl;                    // --public-url URL, without a trailing "/"
  std::string MetricsListen;                // --metrics-listen HOST:PORT
  std::string MetricsHost;                  // ... split
  uint16_t MetricsPort = 0;
  bool Help = false;  // --help
};

// Parses the arguments (without the program name). A --config file is read first;
// flags given on the command line override its values, and a repeatable flag given
// at all replaces the file's list. The file is a JSON object whose keys are the
// flag names without the dashes ("listen", "ice", "relay-ttl", ...).
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

// Splits "HOST:PORT" or "[V6]:PORT".
base::Status SplitHostPort(const std::string& s, std::string& host, uint16_t& port);

// The help text.
std::string Usage(const std::string& program);

}  // namespace veltrane::origin
