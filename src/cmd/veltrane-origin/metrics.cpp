#include "cmd/veltrane-origin/metrics.h"

namespace veltrane::origin {

namespace {

constexpr std::string_view kPrefix = "veltrane_origin_";

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += kPrefix;
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += kPrefix;
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void Sample(std::string& out, std::string_view name, uint64_t value, std::string_view reason = "") {
  out += kPrefix;
  out += name;
  if (!reason.empty()) {
    out += "{reason=\"";
    out += reason;
    out += "\"}";
  }
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

void One(std::string& out, std::string_view name, std::string_view type, std::string_view help,
         uint64_t value) {
  Family(out, name, type, help);
  Sample(out, name, value);
}

}  // namespace

std::string MetricsText(const Counters& c, const RoomStats& rooms,
                        const base::http::ServerStats& server, size_t queueLimit) {
  std::string out;
  One(out, "rooms", "gauge", "Rooms with at least one member.", rooms.Rooms);
  One(out, "members", "gauge", "Members in all rooms.", rooms.Members);
  One(out, "connections", "gauge", "Open connections, room sockets included.", server.Connections);
  One(out, "signals_forwarded_total", "counter", "Signals forwarded between members.",
      rooms.Signals);
  One(out, "signal_bytes_forwarded_total", "counter", "Bytes of the signals forwarded.",
      rooms.SignalBytes);
  One(out, "relay_credentials_total", "counter", "Relay credentials handed out.",
      c.RelayCredentials());
  One(out, "reports_total", "counter", "Error reports stored.", c.Reports());
  One(out, "queued_bytes", "gauge", "Bytes queued for all room sockets.", server.WsQueuedBytes);
  One(out, "queued_bytes_limit", "gauge",
      "Bytes that may be queued for all room sockets (--max-queued-bytes).", queueLimit);
  Family(out, "refusals_total", "counter", "Requests, joins and connections turned away.");
  const std::pair<Refusal, std::string_view> named[] = {
      {Refusal::kOriginNotAllowed, "origin_not_allowed"},
      {Refusal::kBadJoin, "bad_join"},
      {Refusal::kRoomFull, "room_full"},
      {Refusal::kRoomsPerNetwork, "rooms_per_network"},
      {Refusal::kRelayQuota, "relay_quota"},
      {Refusal::kReportQuota, "report_quota"},
      {Refusal::kRateLimited, "rate_limited"},
  };
  for (const auto& [r, label] : named) Sample(out, "refusals_total", c.Refusals(r), label);
  Sample(out, "refusals_total", server.RefusedTotal, "connection_limit");
  Sample(out, "refusals_total", server.RefusedPerNetwork, "connections_per_network");
  Sample(out, "refusals_total", server.RefusedKeptForNew, "kept_for_new_networks");
  Sample(out, "refusals_total", server.RefusedProxyHeader, "bad_proxy_header");
  Sample(out, "refusals_total", server.RefusedForwardedFor, "bad_forwarded_for");
  Sample(out, "refusals_total", server.DroppedNotReading, "not_reading");
  return out;
}

}  // namespace veltrane::origin
