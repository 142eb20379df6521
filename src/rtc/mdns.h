// Multicast DNS messages for resolving the names that browsers put in place of
// their host addresses ("<uuid>.local"), so that the ICE agent, which takes only
// address literals, can check them.
//
// Only what a one-shot querier needs: a query with one question, and the A and
// AAAA records that an answer holds for one name. Answers come from any host on
// the link, so the parser trusts nothing: every length and pointer is checked
// against the packet. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane::rtc {

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr uint16_t kMdnsTypeA = 1;
inline constexpr uint16_t kMdnsTypeAAAA = 28;

// Whether `name` is what browsers announce instead of a host address: a UUID in
// the 8-4-4-4-12 hex form followed by ".local" (case-insensitive, no final dot).
// Other names are never looked up: a peer must not make us query arbitrary names.
bool IsBrowserMdnsName(std::string_view name);

// A query with one question for `name` (type A or AAAA, class IN). `id` is echoed
// by responders that answer a one-shot query by unicast. Empty when the name cannot
// be encoded (an empty label, a label over 63 bytes, more than 255 bytes in all).
std::string BuildMdnsQuery(uint16_t id, std::string_view name, uint16_t type);

// The addresses (text form) of the A and AAAA records for `name` (case-insensitive)
// in the answer and additional sections of a response, in packet order. Records
// for other names, of other types or classes, and goodbyes (TTL 0) are skipped. A
// packet that is not a response, or that is malformed anywhere up to the last
// record read (truncated, a bad label, a compression pointer that loops or points
// forward), fails with kInvalid.
base::Result<std::vector<std::string>> ParseMdnsAnswer(const uint8_t* data, size_t len,
                                                       std::string_view name);

}  // namespace veltrane::rtc
