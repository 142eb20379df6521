// The origin's settings: command-line flags over an optional JSON file (--config).
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace veltrane::origin {

struct Options {
  std::string listen_host;  // --listen HOST:PORT (required)
  uint16_t listen_port = 0;
  std::string tls_cert;                      // --tls-cert FILE
  std::string tls_key;                       // --tls-key FILE
  std::vector<std::string> ice;              // --ice URL, repeatable: STUN URLs
  std::vector<std::string> relay;            // --relay URL, repeatable: TURN URLs
  std::string relay_secret_file;             // --relay-secret-file FILE
  int64_t relay_ttl = 3600;                  // --relay-ttl SECONDS
  int64_t relay_quota = 200;                 // --relay-quota N, per client network per UTC day
  std::string downloads;                     // --downloads DIR
  std::string reports;                       // --reports FILE
  std::vector<std::string> allowed_origins;  // --allowed-origin URL, repeatable
  int64_t room_limit = 16;                   // --room-limit N
  int64_t max_connections = 1024;            // --max-connections N
  int64_t max_connections_per_network = 64;  // --max-connections-per-network N
  int64_t max_rooms_per_network = 16;        // --max-rooms-per-network N
  int64_t alone_timeout = 1800;              // --alone-timeout SECONDS
  int64_t report_quota = 50;                 // --report-quota N, per network per UTC day
  int64_t report_net_bytes = 4 << 20;        // --report-bytes-per-network N, a UTC day
  int64_t report_day_bytes = 64 << 20;       // --report-bytes-per-day N, all networks
  int64_t reports_max_bytes = 16 << 20;      // --reports-max-bytes N, then FILE.1
  int64_t message_byte_rate = 256 << 10;     // --message-byte-rate N, per room socket
  int64_t max_queued_bytes = 256 << 20;      // --max-queued-bytes N, for all room sockets
  int64_t request_timeout = 20;              // --request-timeout SECONDS to read one request
  bool help = false;                         // --help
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
